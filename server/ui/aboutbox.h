#pragma once
// "About RyxServer": the program icon, the version line and OK.

#include <QDialog>

class QLabel;

namespace ryx::server {

class CDlgAbout : public QDialog
{
    Q_OBJECT
public:
    // `version`: the server's four product version numbers.
    CDlgAbout(const int version[4], QWidget* parent);
    QString m_strVersion;

private:
    QLabel* m_pVersion = nullptr;
};

} // namespace ryx::server
