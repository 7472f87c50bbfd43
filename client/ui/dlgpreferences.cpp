/*
 * Edits a caller's ClientConfig on a single tab page and changes it only on OK. The constructor
 * fills the page from the config; accept() first checks the port and then copies the page's fields
 * back, so a refused port or Cancel leaves the config as it was. The dialog holds a reference, so
 * the config must outlive it.
 */
#include "client/ui/dlgpreferences.h"

#include "client/core/clientconfig.h"
#include "client/ui/modal.h"
#include "common/util/utils.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>

namespace ryx::client {

namespace {

// The limit counts UTF-16 units of the QString, not the bytes the text takes in UTF-8.
QLineEdit* MakeEdit(QWidget* parent, const char* name, int limit)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setMaxLength(limit);
    return edit;
}

// The capacity is in bytes, and the text is converted to UTF-8 first, so it can need more room
// than its length suggests: 31 Cyrillic letters take 62 bytes. The temporary array from toUtf8()
// lives until CopyCut has returned.
void CopyText(char* field, int capacity, const QString& text)
{
    CopyCut(field, text.toUtf8().constData(), capacity);
}

} // namespace

CPageCommon::CPageCommon(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pageCommon"));
    m_pLogin = MakeEdit(this, "editLogin", LoginLimit);
    m_pPassword = MakeEdit(this, "editPassword", PasswordLimit);
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pServer = MakeEdit(this, "editServer", ServerLimit);
    // The field itself still lets through an empty text or 70000; TakePort() refuses those.
    m_pPort = MakeEdit(this, "editPort", 10);
    // Digits only, as the number-only edit style: letters cannot be typed or pasted.
    m_pPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pPort));
    m_pAutoUpdate = new QCheckBox(QStringLiteral("Auto Update"), this);
    m_pAutoUpdate->setObjectName(QStringLiteral("checkAutoUpdate"));

    auto* form = new QFormLayout(this);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("User login"), m_pLogin);
    form->addRow(QStringLiteral("Password"), m_pPassword);
    form->addRow(QStringLiteral("Server Host/IP Address"), m_pServer);
    form->addRow(QStringLiteral("Server Port"), m_pPort);
    form->addRow(QString(), m_pAutoUpdate);
}

void CPageCommon::LoadFrom(const ClientConfig& config)
{
    m_pPort->setText(QString::number(config.Port));
    m_pServer->setText(QString::fromUtf8(config.Server));
    m_pLogin->setText(QString::fromUtf8(config.UserLogin));
    m_pPassword->setText(QString::fromUtf8(config.UserPassword));
    // Any value but 0 shows as checked, and CopyTo() stores a checked box as 1, so a 2 in the
    // config becomes 1 on OK.
    m_pAutoUpdate->setChecked(config.AutoUpdate != 0);
}

bool CPageCommon::TakePort(int& port)
{
    bool ok = false;
    // An empty text or a number too large for int, such as 9999999999, leaves ok false. 70000
    // converts and is stopped by the range check instead.
    const int value = m_pPort->text().toInt(&ok);
    // A port must also be one a connection can use: 1 to 65535.
    if (!ok || value < 1 || value > 65535) {
        ShowMessageBox(this, QStringLiteral("Please enter an integer between 1 and 65535."), QString(),
                       QMessageBox::Warning);
        m_pPort->setFocus();
        // With the whole entry selected, the next digit typed replaces it.
        m_pPort->selectAll();
        return false;
    }
    port = value;
    return true;
}

void CPageCommon::CopyTo(ClientConfig& config, int port) const
{
    // sizeof gives the right capacity only while these fields are char arrays; for a pointer it
    // would give the pointer's size.
    CopyText(config.Server, sizeof config.Server, m_pServer->text());
    config.Port = port;
    config.AutoUpdate = m_pAutoUpdate->isChecked() ? 1 : 0;
    CopyText(config.UserLogin, sizeof config.UserLogin, m_pLogin->text());
    CopyText(config.UserPassword, sizeof config.UserPassword, m_pPassword->text());
}

CDlgPreferences::CDlgPreferences(ClientConfig& config, QWidget* parent) : QDialog(parent), m_config(config)
{
    setObjectName(QStringLiteral("dlgPreferences"));
    setWindowTitle(QStringLiteral("Preferences"));
    auto* tabs = new QTabWidget(this);
    m_pPage = new CPageCommon(tabs);
    tabs->addTab(m_pPage, QStringLiteral("Common"));
    m_pPage->LoadFrom(config);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // QDialog::accept is virtual, so this connection runs the override in CDlgPreferences, which
    // stores the values.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
    setMinimumWidth(420);
}

void CDlgPreferences::accept()
{
    int port = 0;
    // The check comes before the first copy, and returning without QDialog::accept() keeps the
    // dialog open.
    if (!m_pPage->TakePort(port))
        return;
    // The config is filled before QDialog::accept() ends the dialog and emits accepted, so whoever
    // waits for either finds the new values.
    m_pPage->CopyTo(m_config, port);
    QDialog::accept();
}

} // namespace ryx::client
