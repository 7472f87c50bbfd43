#pragma once
// CKeyField: the control of one settings key, made from its key table row: a check box for a
// flag, a spin box within the key's range for a number, an edit box of the field's capacity for
// a text; the key's help is its tooltip. Interface thread only.

#include "common/settings/keytable.h"

#include <QByteArray>

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QWidget;

namespace ryx {

class CKeyField
{
public:
    CKeyField(const KeyInfo& info, QWidget* parent);

    const KeyInfo& Info() const { return m_info; }
    // The control, named "key" and the key's word ("keyFetchTimeout"), and its label (the word;
    // null for a flag, whose check box carries it).
    QWidget* Control() const;
    QLabel* Label() const { return m_pLabel; }

    int Number() const;
    void SetNumber(int value);
    QByteArray Text() const;
    void SetText(const QByteArray& text);

    // The value of `key` for `record` into the control, or back.
    template <class Record> void Show(const BoundKey<Record>& key, const Record& record)
    {
        if (m_info.IsNumber())
            SetNumber(key.getNumber(record));
        else
            SetText(key.getText(record));
    }
    template <class Record> void Store(const BoundKey<Record>& key, Record& record) const
    {
        if (m_info.IsNumber())
            key.setNumber(record, Number());
        else
            key.setText(record, Text());
    }

private:
    KeyInfo m_info;
    QLabel* m_pLabel = nullptr;
    QCheckBox* m_pCheck = nullptr;
    QSpinBox* m_pSpin = nullptr;
    QLineEdit* m_pEdit = nullptr;
};

} // namespace ryx
