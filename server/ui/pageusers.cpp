/*
 * Lets an operator edit users and their project rights in the sheet's working copies, reached
 * through Edits(). A selected row goes from the working copy into the public fields and from
 * there, by UpdateData(false), into the widgets; Add and Update go the other way and start with
 * UpdateData(true). Rights skip the fields: ShowRights and StoreRights move them between the check
 * marks and the rights table. m_nSelected is both the list row and the index into Users(), so list
 * and vector must change together; -1 stands for no user.
 */
#include "server/ui/pageusers.h"

#include "server/config/serverkeys.h"
#include "server/ui/modal.h"
#include "server/ui/pageprojects.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace ryx {

namespace {

QString RowText(const UserInfo& u)
{
    // User 7 with login guest gives "7: guest". The login goes in last, so a percent sign in it is
    // not taken for a place marker.
    return QStringLiteral("%1: %2").arg(u.Id).arg(QString::fromUtf8(u.Login));
}

} // namespace

CRyxCfgPageUsers::CRyxCfgPageUsers(CRyxConfigSheet* sheet)
    : CRyxCfgListPage(sheet, QStringLiteral("Users"), "listUsers")
{
    setObjectName(QStringLiteral("pageUsers"));
    QGroupBox* outer = Outer();
    m_listUsers = List();

    auto* props = new QGroupBox(QStringLiteral("User properties"), outer);
    m_pUserId = PageEdit(props, "editUserId", 11);
    m_pUserId->setReadOnly(true);
    m_pUserId->setAlignment(Qt::AlignCenter);
    m_pUserId->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pUserId));
    m_pUserId->setMaximumWidth(80);
    m_pLogin = PageEdit(props, "editLogin", ServerKeyMaxLength("Users", "Login"));
    m_pPassword = PageEdit(props, "editPassword", MaxPassword);
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pUserName = PageEdit(props, "editUserName", ServerKeyMaxLength("Users", "Name"));
    m_pEnabled = new QCheckBox(QStringLiteral("Enable user"), props);
    m_pEnabled->setObjectName(QStringLiteral("checkEnabled"));
    auto* grid = new QGridLayout(props);
    grid->setVerticalSpacing(3);
    auto* idRow = new QHBoxLayout;
    idRow->addWidget(m_pUserId);
    idRow->addSpacing(12);
    idRow->addWidget(m_pEnabled);
    idRow->addStretch(1);
    grid->addWidget(new QLabel(QStringLiteral("Id"), props), 0, 0);
    grid->addLayout(idRow, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("User Login"), props), 1, 0);
    grid->addWidget(m_pLogin, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("User Password"), props), 2, 0);
    grid->addWidget(m_pPassword, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("User real name"), props), 3, 0);
    grid->addWidget(m_pUserName, 3, 1);
    grid->setColumnStretch(1, 1);

    auto* rights = new QGroupBox(QStringLiteral("Permissions on projects building"), outer);
    m_listPermissions = new QListWidget(rights);
    m_listPermissions->setObjectName(QStringLiteral("listPermissions"));
    auto* checkAll = PageButton(rights, "btnCheckAll", QStringLiteral("Check all"));
    auto* uncheckAll = PageButton(rights, "btnUncheckAll", QStringLiteral("Un-check all"));
    auto* rightButtons = new QVBoxLayout;
    rightButtons->addWidget(checkAll);
    rightButtons->addWidget(uncheckAll);
    rightButtons->addStretch(1);
    auto* rightsLayout = new QHBoxLayout(rights);
    rightsLayout->addWidget(m_listPermissions, 1);
    rightsLayout->addLayout(rightButtons);

    auto* form = new QVBoxLayout;
    form->addWidget(props);
    form->addWidget(rights, 1);
    LayOut(form);

    connect(checkAll, &QPushButton::clicked, this, [this] { CheckAll(true); });
    connect(uncheckAll, &QPushButton::clicked, this, [this] { CheckAll(false); });

    // The working copies are taken now (the rights without those on projects deleted so far).
    QStringList rows;
    for (const UserEdit& u : Users())
        rows << RowText(u.User);
    FillRows(rows);
    FillProjects();
    // Only for show: the id a new user really gets is the one AddUser returns in OnAdd.
    m_nUserId = NextId(Users());
    m_bEnabled = 1;
    UpdateData(false);
}

// A reference into the sheet's edits, changeable even through this const method. Adding a user may
// move the elements, so a reference to one must not be kept across AddUser.
std::vector<UserEdit>& CRyxCfgPageUsers::Users() const
{
    return Edits().OpenUsers();
}

// False fills the widgets from the fields, true reads them back. It checks nothing and returns
// true either way; the test for an empty login is in OnAdd and OnUpdate.
bool CRyxCfgPageUsers::UpdateData(bool save)
{
    if (!save) {
        m_pLogin->setText(m_strLogin);
        m_pPassword->setText(m_strPassword);
        m_pUserName->setText(m_strUserName);
        m_pEnabled->setChecked(m_bEnabled != 0);
        m_pUserId->setText(QString::number(m_nUserId));
        return true;
    }
    m_strLogin = m_pLogin->text();
    m_strPassword = m_pPassword->text();
    m_strUserName = m_pUserName->text();
    m_bEnabled = m_pEnabled->isChecked() ? 1 : 0;
    m_nUserId = m_pUserId->text().toLong();
    return true;
}

// Has work only once the Projects page exists and its list has changed. Rights on deleted projects
// go first, then the list is rebuilt without marks, and ShowRights sets those of the selected user
// again.
void CRyxCfgPageUsers::OnSetActive()
{
    CRyxCfgPageProjects* projects = Sheet()->ProjectsPage();
    if (projects == nullptr || !projects->m_bProjectsChanged)
        return;
    RemoveProjectRights(Edits().Rights(), Edits().DeletedProjects());
    FillProjects();
    ShowRights();
}

void CRyxCfgPageUsers::FillProjects()
{
    m_listPermissions->clear();
    for (const auto& [id, name] : Edits().ListedProjects()) {
        auto* item = new QListWidgetItem(QString::fromUtf8(name), m_listPermissions);
        // The project id travels with the item; ShowRights and StoreRights read it back, so
        // neither depends on the name or the row.
        item->setData(Qt::UserRole, id);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
}

// Without a valid selection the marks stay as they stand. A permission above 0 shows as checked,
// anything else as unchecked.
void CRyxCfgPageUsers::ShowRights()
{
    std::vector<UserEdit>& users = Users();
    if (m_nSelected < 0 || size_t(m_nSelected) >= users.size())
        return;
    const int userId = users[size_t(m_nSelected)].User.Id;
    // One lookup per project, not a walk over every right.
    const RightsTable& rights = Edits().Rights();
    for (int i = 0; i < m_listPermissions->count(); ++i) {
        QListWidgetItem* item = m_listPermissions->item(i);
        const int permission = rights.Find(userId, item->data(Qt::UserRole).toInt());
        item->setCheckState(permission > 0 ? Qt::Checked : Qt::Unchecked);
    }
}

// Passes 1 or 0 for each listed project, so an unchecked one is written too. Projects not in the
// list are left alone.
void CRyxCfgPageUsers::StoreRights(int userId)
{
    RightsTable& rights = Edits().Rights();
    for (int i = 0; i < m_listPermissions->count(); ++i) {
        QListWidgetItem* item = m_listPermissions->item(i);
        SetRight(rights, userId, item->data(Qt::UserRole).toInt(), item->checkState() == Qt::Checked ? 1 : 0);
    }
}

void CRyxCfgPageUsers::OnSelect(int row)
{
    std::vector<UserEdit>& users = Users();
    if (row < 0 || size_t(row) >= users.size())
        return;
    // Set before ShowRights, which finds the user by it.
    m_nSelected = row;
    const UserInfo& u = users[size_t(row)].User;
    m_nUserId = u.Id;
    m_bEnabled = u.Enabled;
    m_strLogin = QString::fromUtf8(u.Login);
    m_strUserName = QString::fromUtf8(u.Name);
    m_strPassword.clear(); // the stored verifier is never shown
    ShowRights();
    UpdateData(false);
}

// The user must be in the working copy before the rights can be stored, because StoreRights needs
// the id AddUser gives. When AddUser returns 0, the form keeps what was typed and the list gains
// no row.
void CRyxCfgPageUsers::OnAdd()
{
    UpdateData(true);
    if (m_strLogin.isEmpty()) {
        ShowMessageBox(this, QStringLiteral("Empty Login !"));
        return;
    }
    UserEdit user;
    StoreText(user.User.Login, m_strLogin);
    StoreText(user.User.Name, m_strUserName);
    user.User.Enabled = m_bEnabled;
    user.TypePassword(m_strPassword.toUtf8());
    const int id = Edits().AddUser(std::move(user));
    if (id == 0)
        return;
    AppendRow(RowText(Users().back().User));
    StoreRights(id);
    m_nUserId = id + 100;
    m_strLogin.clear();
    m_strPassword.clear();
    m_strUserName.clear();
    UpdateData(false);
}

void CRyxCfgPageUsers::OnUpdate()
{
    std::vector<UserEdit>& users = Users();
    if (m_nSelected < 0 || size_t(m_nSelected) >= users.size())
        return;
    UpdateData(true);
    if (m_strLogin.isEmpty()) {
        ShowMessageBox(this, QStringLiteral("Empty Login !"));
        return;
    }
    UserEdit& edit = users[size_t(m_nSelected)];
    StoreText(edit.User.Login, m_strLogin);
    StoreText(edit.User.Name, m_strUserName);
    edit.User.Enabled = m_bEnabled;
    // The form never shows a stored password, so an empty field means no new one and the old one
    // stays.
    if (!m_strPassword.isEmpty())
        edit.TypePassword(m_strPassword.toUtf8());
    StoreRights(edit.User.Id);
    m_listUsers->item(m_nSelected)->setText(RowText(edit.User));
}

void CRyxCfgPageUsers::OnDelete()
{
    if (m_nSelected < 0 || size_t(m_nSelected) >= Users().size())
        return;
    Edits().DeleteUser(size_t(m_nSelected));
    RemoveRow(m_nSelected);
    // No user is selected now; OnUpdate and OnDelete do nothing until OnSelect sets a row again.
    m_nSelected = -1;
}

// Changes the marks alone; they reach the rights table with the next Add or Update.
void CRyxCfgPageUsers::CheckAll(bool checked)
{
    for (int i = 0; i < m_listPermissions->count(); ++i)
        m_listPermissions->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

} // namespace ryx
