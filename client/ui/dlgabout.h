#pragma once
// CDlgAbout ("About RyxClient"): the version line and the command-line help.

#include <QDialog>

namespace ryx {
struct ClientVersion;
}

namespace ryx::client {

class CDlgAbout : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(CDlgAbout)
public:
    explicit CDlgAbout(const ClientVersion& version, QWidget* parent = nullptr);
};

} // namespace ryx::client
