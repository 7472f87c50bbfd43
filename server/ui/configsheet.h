#pragma once
// "RYX Server Configuration": the preferences sheet, its pages chosen from a tree on the left.
// Each page takes its working copy when it is first shown; OK copies the opened pages back into
// the live configuration (ConfigEdits::Apply), Cancel copies nothing. The sheet keeps one size
// for every page. Interface thread only.

#include "server/config/configedits.h"

#include <QDialog>
#include <QWidget>

class QGroupBox;
class QIcon;
class QLayout;
class QListWidget;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace ryx {

class CRyxConfigSheet;
class CRyxCfgPageCommon;
class CRyxCfgPageProjects;
class CRyxCfgPageServer;
class CRyxCfgPageUsers;

// A control's text into a fixed-size record field (`capacity` bytes with the NUL), cut at a
// character boundary.
void StoreText(char* dst, int capacity, const QString& text);
template <size_t N> void StoreText(char (&dst)[N], const QString& text)
{
    StoreText(dst, int(N), text);
}

// The pages' controls: an edit box taking at most `maxLength` characters (0: no limit of its
// own), a button that is never the default.
QLineEdit* PageEdit(QWidget* parent, const char* name, int maxLength);
QPushButton* PageButton(QWidget* parent, const char* name, const QString& text);
QPushButton* PageButton(QWidget* parent, const char* name, const QString& text, const QIcon& icon);

// What every page of the sheet has.
class CRyxCfgPage : public QWidget
{
    Q_OBJECT
public:
    CRyxCfgPage(CRyxConfigSheet* sheet, const QString& caption);
    QString Caption() const { return m_strCaption; }
    // Controls into the members (true) or back (false); false when a control cannot be read
    // (its message has been shown and it has the focus).
    virtual bool UpdateData(bool save) = 0;
    // The page is shown (again).
    virtual void OnSetActive() {}

protected:
    CRyxConfigSheet* Sheet() const { return m_pSheet; }
    ConfigEdits& Edits() const;

private:
    CRyxConfigSheet* m_pSheet;
    QString m_strCaption;
};

// The Projects and Users pages: the list of records with Add, Update and Delete below it on the
// left, the form of one record on the right. A record is selected by a row the user chooses, or
// by the page itself through SelectRow.
class CRyxCfgListPage : public CRyxCfgPage
{
    Q_OBJECT
public:
    CRyxCfgListPage(CRyxConfigSheet* sheet, const QString& caption, const char* listName);

protected:
    // The frame around the page: the parent of the form's controls.
    QGroupBox* Outer() const { return m_pOuter; }
    QListWidget* List() const { return m_pList; }
    // Puts the list column and `form` into the page.
    void LayOut(QLayout* form);
    // Rows the page changes itself; none of them selects a record.
    void FillRows(const QStringList& rows);
    void AppendRow(const QString& text);
    void RemoveRow(int row);
    // Selects `row` as a click on it does.
    void SelectRow(int row);

    virtual void OnSelect(int row) = 0;
    virtual void OnAdd() = 0;
    virtual void OnUpdate() = 0;
    virtual void OnDelete() = 0;

private:
    QGroupBox* m_pOuter = nullptr;
    QListWidget* m_pList = nullptr;
    QLayout* m_pListColumn = nullptr;
    bool m_bFilling = false;
};

class CRyxConfigSheet : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(CRyxConfigSheet)
public:
    enum Page
    {
        PageCommon,
        PageProjects,
        PageUsers,
        PageServer,
        PageCount
    };
    static constexpr int TreeWidth = 100;

    // `live`: the configuration the sheet edits, under its lock (the runtime's, or a test's).
    CRyxConfigSheet(const QString& title, QWidget* parent, ServerConfig& live, int selectPage = PageCommon);
    ~CRyxConfigSheet() override;

    ConfigEdits& Edits() { return m_edits; }
    ServerConfig& Live() { return m_live; }
    // Shows a page, creating it first when needed.
    void SelectPage(int page);
    int CurrentPage() const { return m_nCurrent; }
    CRyxCfgPageCommon* CommonPage() const { return m_pCommon; }
    // Null until first shown.
    CRyxCfgPageProjects* ProjectsPage() const { return m_pages[PageProjects] ? m_pProjects : nullptr; }
    CRyxCfgPageUsers* UsersPage() const { return m_pUsers; }
    CRyxCfgPageServer* ServerPage() const { return m_pServer; }
    // After OK: whether the copy back happened and whether the port changed.
    CopyBackResult Result() const { return m_result; }

public slots:
    // OK: every opened page reads its controls; if all can, the copy back, then the sheet closes.
    void accept() override;

private:
    void OnTreeItem(QTreeWidgetItem* item);

    ServerConfig& m_live;
    ConfigEdits m_edits;
    QTreeWidget* m_pTree = nullptr;
    QLabel* m_pCaption = nullptr;
    QStackedWidget* m_pStack = nullptr;
    CRyxCfgPageCommon* m_pCommon = nullptr;
    CRyxCfgPageProjects* m_pProjects = nullptr;
    CRyxCfgPageUsers* m_pUsers = nullptr;
    CRyxCfgPageServer* m_pServer = nullptr;
    CRyxCfgPage* m_pages[PageCount] = {};
    int m_nCurrent = -1;
    CopyBackResult m_result;
};

} // namespace ryx
