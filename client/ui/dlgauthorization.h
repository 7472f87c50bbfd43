#pragma once
// CDlgAuthorization ("RYX Authorization"): asks for the login again after the server refused it.

#include <QDialog>

class QLabel;
class QLineEdit;

namespace ryx::client {

class CDlgAuthorization : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(CDlgAuthorization)
public:
    static constexpr int FieldLimit = 32;

    CDlgAuthorization(const QString& note, const QString& login, const QString& password, QWidget* parent = nullptr);

    QString Login() const;
    QString Password() const;

private:
    QLabel* m_pNote;
    QLineEdit* m_pLogin;
    QLineEdit* m_pPassword;
};

} // namespace ryx::client
