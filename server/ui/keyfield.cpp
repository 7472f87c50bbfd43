/*
 * Turns one row of the key table into a control and moves values in and out of it. The constructor
 * sets exactly one of m_pCheck, m_pSpin and m_pEdit, and the other methods find the kind of
 * control by testing these pointers. Show and Store choose between the number and the text pair by
 * the key's type. The widgets belong to the parent given; this object just points at them.
 */
#include "server/ui/keyfield.h"

#include "server/ui/configsheet.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>

namespace ryx {

CKeyField::CKeyField(const KeyInfo& info, QWidget* parent) : m_info(info)
{
    const QString word = QString::fromLatin1(info.name);
    const QString name = QStringLiteral("key") + word;
    QWidget* control = nullptr;
    if (info.type == KeyType::Bool) {
        control = m_pCheck = new QCheckBox(word, parent);
    } else {
        m_pLabel = new QLabel(word, parent);
        if (info.IsNumber()) {
            // With a range of 5 to 60 and a default of 0, the box runs from 0 to 60.
            m_pSpin = new QSpinBox(parent);
            // A default outside the range ("0: none") is a value the key takes too.
            m_pSpin->setRange(std::min(info.min, info.defaultNumber), std::max(info.max, info.defaultNumber));
            m_pSpin->setGroupSeparatorShown(false);
            control = m_pSpin;
        } else {
            control = m_pEdit = PageEdit(parent, name.toLatin1().constData(), info.MaxLength());
        }
        m_pLabel->setBuddy(control);
        m_pLabel->setToolTip(QString::fromUtf8(info.help));
    }
    control->setObjectName(name);
    control->setToolTip(QString::fromUtf8(info.help));
}

QWidget* CKeyField::Control() const
{
    if (m_pCheck != nullptr)
        return m_pCheck;
    if (m_pSpin != nullptr)
        return m_pSpin;
    return m_pEdit;
}

// A flag gives 1 or 0; a text key has no number and gives 0.
int CKeyField::Number() const
{
    if (m_pCheck != nullptr)
        return m_pCheck->isChecked() ? 1 : 0;
    return m_pSpin != nullptr ? m_pSpin->value() : 0;
}

// Any value but 0 ticks a flag. A spin box pulls a value outside its range to the nearer end, so
// Number() may return something else than was set.
void CKeyField::SetNumber(int value)
{
    if (m_pCheck != nullptr)
        m_pCheck->setChecked(value != 0);
    else if (m_pSpin != nullptr)
        m_pSpin->setValue(value);
}

QByteArray CKeyField::Text() const
{
    return m_pEdit != nullptr ? m_pEdit->text().toUtf8() : QByteArray();
}

// Does nothing for a flag or a number, as Text() gives an empty array for them.
void CKeyField::SetText(const QByteArray& text)
{
    if (m_pEdit != nullptr)
        m_pEdit->setText(QString::fromUtf8(text));
}

} // namespace ryx
