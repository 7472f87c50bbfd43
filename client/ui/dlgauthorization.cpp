/*
 * Shows a note above a login and a password field, both filled by the caller, and gives back their
 * contents through two getters. The getters read the widgets directly, so they return edited text
 * even after Cancel; the caller has to look at the dialog's result before using them.
 */
#include "client/ui/dlgauthorization.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace ryx::client {

CDlgAuthorization::CDlgAuthorization(const QString& note, const QString& login, const QString& password,
                                     QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("dlgAuthorization"));
    setWindowTitle(QStringLiteral("RYX Authorization"));

    m_pNote = new QLabel(note, this);
    m_pNote->setObjectName(QStringLiteral("labelNote"));
    m_pNote->setAlignment(Qt::AlignCenter);
    m_pNote->setWordWrap(true);
    m_pLogin = new QLineEdit(this);
    m_pLogin->setObjectName(QStringLiteral("editLogin"));
    // The limit holds for text set by code as well as for typing: a login of 40 characters is cut
    // to its first 32.
    m_pLogin->setMaxLength(FieldLimit);
    m_pLogin->setText(login);
    m_pPassword = new QLineEdit(this);
    m_pPassword->setObjectName(QStringLiteral("editPassword"));
    m_pPassword->setMaxLength(FieldLimit);
    // This hides the characters on screen only; text() still returns the real password.
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pPassword->setText(password);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("Login"), m_pLogin);
    form->addRow(QStringLiteral("Password"), m_pPassword);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pNote);
    // The form was created without a parent; adding it here makes the outer layout its owner.
    layout->addLayout(form);
    layout->addWidget(buttons);
    setMinimumWidth(360);
    // Typing starts in the password, although the login comes first in the form.
    m_pPassword->setFocus();
}

QString CDlgAuthorization::Login() const
{
    return m_pLogin->text();
}

QString CDlgAuthorization::Password() const
{
    return m_pPassword->text();
}

} // namespace ryx::client
