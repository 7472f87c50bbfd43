/*
 * Builds the preferences dialog and the helpers its pages share, and hands the user's edits to the
 * live configuration on OK. The sheet owns one ConfigEdits, made with the configuration and its
 * lock, and the pages reach it through Edits(). Page changes go through the tree: SelectPage sets
 * the tree's current item, the selection signal calls it again, and that second pass creates or
 * reactivates the page. On OK, accept has each opened page read its controls before Apply runs
 * once for them all. The list page base uses m_bFilling to tell row changes made by its own
 * helpers from those that should load a record.
 */
#include "server/ui/configsheet.h"

#include "server/ui/modal.h"
#include "server/ui/pagecommon.h"
#include "server/ui/pageprojects.h"
#include "server/ui/pageserver.h"
#include "server/ui/pageusers.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>

namespace ryx {

// Needs a capacity of at least 1, because the NUL is written in any case. With capacity 5 and the
// text "aéé" (5 bytes in UTF-8), the cut starts at 4, which is the second byte of the last é,
// backs off to 3 and keeps "aé".
void StoreText(char* dst, int capacity, const QString& text)
{
    QByteArray bytes = text.toUtf8();
    // A text of exactly `capacity` bytes is too long as well: the NUL needs the last one.
    if (bytes.size() >= capacity) {
        int cut = capacity - 1;
        // Back off over continuation bytes so no character is cut in half.
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
            --cut;
        bytes.truncate(cut);
    }
    // Bytes of the field behind the NUL keep what they held before.
    std::memcpy(dst, bytes.constData(), size_t(bytes.size()));
    dst[bytes.size()] = '\0';
}

QLineEdit* PageEdit(QWidget* parent, const char* name, int maxLength)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    // The limit counts characters while StoreText counts UTF-8 bytes, so a text that fits the box
    // may still be shortened when it is stored.
    if (maxLength > 0)
        edit->setMaxLength(maxLength);
    return edit;
}

QPushButton* PageButton(QWidget* parent, const char* name, const QString& text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    // A push button in a dialog is auto-default unless told otherwise, and Enter would then press
    // it instead of the dialog's default button.
    button->setAutoDefault(false);
    return button;
}

QPushButton* PageButton(QWidget* parent, const char* name, const QString& text, const QIcon& icon)
{
    QPushButton* button = PageButton(parent, name, text);
    button->setIcon(icon);
    return button;
}

CRyxCfgPage::CRyxCfgPage(CRyxConfigSheet* sheet, const QString& caption)
    : QWidget(nullptr), m_pSheet(sheet), m_strCaption(caption)
{
}

ConfigEdits& CRyxCfgPage::Edits() const
{
    return m_pSheet->Edits();
}

CRyxCfgListPage::CRyxCfgListPage(CRyxConfigSheet* sheet, const QString& caption, const char* listName)
    : CRyxCfgPage(sheet, caption)
{
    // Created here rather than in LayOut, so that a derived constructor can already use Outer() as
    // the parent of its form controls.
    m_pOuter = new QGroupBox(this);
    m_pList = new QListWidget(m_pOuter);
    m_pList->setObjectName(QString::fromLatin1(listName));
    m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
    // As wide as the three buttons below it.
    m_pList->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    auto* add = PageButton(m_pOuter, "btnAdd", QStringLiteral("Add"));
    auto* update = PageButton(m_pOuter, "btnUpdate", QStringLiteral("Update"));
    auto* remove = PageButton(m_pOuter, "btnDelete", QStringLiteral("Delete"));
    // One width for all three, taken from the longest caption, so the grid columns come out equal.
    for (QPushButton* b : {add, update, remove})
        b->setFixedWidth(b->fontMetrics().horizontalAdvance(QStringLiteral("Update")) + 20);
    auto* column = new QGridLayout;
    column->addWidget(m_pList, 0, 0, 1, 3);
    column->addWidget(add, 1, 0);
    column->addWidget(update, 1, 1);
    column->addWidget(remove, 1, 2);
    column->setRowStretch(0, 1);
    // The column belongs to no widget until LayOut adds it to the page.
    m_pListColumn = column;

    // Row -1 means that nothing is current, so it loads no record. The signal arrives while the
    // row is being changed, which is why setting m_bFilling around a change is enough to silence
    // it.
    connect(m_pList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!m_bFilling && row >= 0)
            OnSelect(row);
    });
    // The lambdas call the virtual handlers at click time, when the derived page is complete; its
    // overrides do not exist yet while this constructor runs.
    connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(update, &QPushButton::clicked, this, [this] { OnUpdate(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnDelete(); });
}

// To be called once per page, since a widget takes a single layout. The form gets the stretch and
// the list column keeps the width of its buttons.
void CRyxCfgListPage::LayOut(QLayout* form)
{
    auto* outer = new QHBoxLayout(m_pOuter);
    outer->addLayout(m_pListColumn);
    outer->addLayout(form, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pOuter);
}

// Leaves no row current. Clearing and adding can each move the current row, so the flag covers the
// whole sequence.
void CRyxCfgListPage::FillRows(const QStringList& rows)
{
    m_bFilling = true;
    m_pList->clear();
    m_pList->addItems(rows);
    m_pList->setCurrentRow(-1);
    m_bFilling = false;
}

void CRyxCfgListPage::AppendRow(const QString& text)
{
    m_bFilling = true;
    m_pList->addItem(text);
    m_bFilling = false;
}

// Leaves m_bFilling alone on purpose: OnSelect has run by the time this returns. If `row` is
// already current, the list sends no signal and OnSelect does not run.
void CRyxCfgListPage::SelectRow(int row)
{
    m_pList->setCurrentRow(row);
}

// Removing the current row makes the list move on to a neighbour. Without the flag that would load
// the neighbour's record into the form; here the page ends with no row current.
void CRyxCfgListPage::RemoveRow(int row)
{
    m_bFilling = true;
    // takeItem gives the item up to the caller, so it has to be deleted here.
    delete m_pList->takeItem(row);
    m_pList->clearSelection();
    m_pList->setCurrentRow(-1);
    m_bFilling = false;
}

CRyxConfigSheet::CRyxConfigSheet(const QString& title, QWidget* parent, ServerConfig& live, int selectPage)
    : QDialog(parent), m_live(live), m_edits(live, live.Lock())
{
    setWindowTitle(title);
    setObjectName(QStringLiteral("configSheet"));

    m_pTree = new QTreeWidget(this);
    m_pTree->setObjectName(QStringLiteral("pageTree"));
    m_pTree->setHeaderHidden(true);
    m_pTree->setRootIsDecorated(false);
    m_pTree->setIconSize(QSize(0, 0));
    m_pTree->setFixedWidth(TreeWidth);
    m_pTree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The order must match the Page enum: one number serves as tree row, stack index and index
    // into m_pages.
    for (const char* name : {"Common", "Projects", "Users", "Server"})
        m_pTree->addTopLevelItem(new QTreeWidgetItem(QStringList(QString::fromLatin1(name))));

    m_pCaption = new QLabel(this);
    m_pCaption->setObjectName(QStringLiteral("pageCaption"));
    QFont bold = m_pCaption->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    m_pCaption->setFont(bold);
    m_pCaption->setFrameShape(QFrame::StyledPanel);
    m_pCaption->setAutoFillBackground(true);
    m_pCaption->setBackgroundRole(QPalette::Mid);
    m_pCaption->setForegroundRole(QPalette::BrightText);
    m_pCaption->setContentsMargins(6, 3, 6, 3);

    m_pStack = new QStackedWidget(this);
    // Stand-ins until each page is first shown. The Projects page, the tallest, is built at
    // once (its working copy still waits), so the sheet has its room before it is shown.
    m_pStack->addWidget(new QWidget(m_pStack));
    // m_pages[PageProjects] stays null until the page is shown, so accept skips it and
    // ProjectsPage() returns null although the widget exists.
    m_pProjects = new CRyxCfgPageProjects(this);
    m_pStack->addWidget(m_pProjects);
    m_pStack->addWidget(new QWidget(m_pStack));
    m_pStack->addWidget(new QWidget(m_pStack));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("sheetButtons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &CRyxConfigSheet::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CRyxConfigSheet::reject);

    auto* right = new QVBoxLayout;
    right->addWidget(m_pCaption);
    right->addWidget(m_pStack, 1);
    auto* top = new QHBoxLayout;
    top->addWidget(m_pTree);
    top->addLayout(right, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addWidget(buttons);

    // Must be connected before the first SelectPage, which at that point just sets the tree item
    // and leaves the rest to this signal.
    connect(m_pTree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item, QTreeWidgetItem*) { OnTreeItem(item); });
    // The Common page always exists: the copy back takes its settings.
    SelectPage(PageCommon);
    if (selectPage != PageCommon)
        SelectPage(selectPage);
    resize(QSize(880, 460).expandedTo(minimumSizeHint()));
    m_pTree->setFocus();
}

CRyxConfigSheet::~CRyxConfigSheet() = default;

// Works in two passes when the page is not the tree's current one. SelectPage(2) from page 0 sets
// tree row 2 and returns; the signal calls SelectPage(2) again, and now the rows agree and the
// page is shown. Numbers out of range are ignored.
void CRyxConfigSheet::SelectPage(int page)
{
    if (page < 0 || page >= PageCount)
        return;
    if (m_pTree->currentItem() != m_pTree->topLevelItem(page)) {
        m_pTree->setCurrentItem(m_pTree->topLevelItem(page)); // comes back through OnTreeItem
        return;
    }
    if (m_pages[page] == nullptr) {
        CRyxCfgPage* created = nullptr;
        switch (page) {
        case PageCommon:
            created = m_pCommon = new CRyxCfgPageCommon(this);
            break;
        case PageProjects:
            m_pProjects->TakeWorkingCopy();
            created = m_pProjects;
            break;
        case PageServer:
            created = m_pServer = new CRyxCfgPageServer(this);
            break;
        // Just PageUsers can get here, as the range was checked above.
        default:
            created = m_pUsers = new CRyxCfgPageUsers(this);
            break;
        }
        m_pages[page] = created;
        QWidget* standIn = m_pStack->widget(page);
        if (standIn != created) {
            m_pStack->insertWidget(page, created);
            m_pStack->removeWidget(standIn);
            delete standIn;
        }
    } else {
        // For return visits; the first one is served by the constructor or by TakeWorkingCopy.
        m_pages[page]->OnSetActive();
    }
    m_nCurrent = page;
    m_pStack->setCurrentIndex(page);
    m_pCaption->setText(m_pages[page]->Caption());
}

// The item is null when the tree has no current one; its index is then -1 and the page stays.
void CRyxConfigSheet::OnTreeItem(QTreeWidgetItem* item)
{
    const int page = m_pTree->indexOfTopLevelItem(item);
    if (page >= 0)
        SelectPage(page);
}

// Reading comes first for all opened pages, so one unreadable control stops the sheet before
// Apply. That page is brought to the front and the sheet stays open.
void CRyxConfigSheet::accept()
{
    for (int i = 0; i < PageCount; ++i) {
        if (m_pages[i] != nullptr && !m_pages[i]->UpdateData(true)) {
            SelectPage(i);
            return;
        }
    }
    // Typed passwords are hashed here, which takes a moment each.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_result = m_edits.Apply();
    // Restored before the message box, which would otherwise show the wait cursor.
    QApplication::restoreOverrideCursor();
    if (!m_result.Applied) {
        ShowMessageBox(this, QStringLiteral("Not enough memory to store the passwords; nothing was changed."));
        return;
    }
    QDialog::accept();
}

} // namespace ryx
