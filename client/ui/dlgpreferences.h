#pragma once
// CDlgPreferences ("Preferences") with its one page CPageCommon: the server, the login and the
// update switch of ClientConfig.

#include <QDialog>
#include <QWidget>

class QCheckBox;
class QLineEdit;

namespace ryx {
struct ClientConfig;
}

namespace ryx::client {

class CPageCommon : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(CPageCommon)
public:
    static constexpr int LoginLimit = 31;
    static constexpr int PasswordLimit = 31;
    static constexpr int ServerLimit = 100;

    explicit CPageCommon(QWidget* parent = nullptr);

    // Shows the values of `config`.
    void LoadFrom(const ClientConfig& config);
    // The port text as a port number; false (and the field focused) when it is not one.
    bool TakePort(int& port);
    // Copies the fields into `config`: Server, Port, AutoUpdate, UserLogin, UserPassword.
    void CopyTo(ClientConfig& config, int port) const;

private:
    QLineEdit* m_pLogin;
    QLineEdit* m_pPassword;
    QLineEdit* m_pServer;
    QLineEdit* m_pPort;
    QCheckBox* m_pAutoUpdate;
};

class CDlgPreferences : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(CDlgPreferences)
public:
    // The page shows `config`; OK copies the page back into it (the caller saves).
    CDlgPreferences(ClientConfig& config, QWidget* parent = nullptr);

    CPageCommon* Page() const { return m_pPage; }

    // OK: the page's values are taken over first; a port that is not a number keeps the sheet open.
    void accept() override;

private:
    ClientConfig& m_config;
    CPageCommon* m_pPage;
};

} // namespace ryx::client
