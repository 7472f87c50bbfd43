/*
 * Maps a ClientIcon to a QIcon from two sources: a name in the desktop's icon theme and, when the
 * theme lacks it, a standard icon of the application's style. A QApplication must exist before
 * IconFor() is called.
 */
#include "client/ui/icons.h"

#include <QApplication>
#include <QStyle>

namespace ryx::client {

namespace {

struct IconSource
{
    // Points to a string literal, so an IconSource can be returned by value without anything to
    // free.
    const char* themeName;
    QStyle::StandardPixmap fallback;
};

IconSource SourceFor(ClientIcon icon)
{
    // With no default label, compilers that check enum switches can report a ClientIcon without a
    // case.
    switch (icon) {
    case ClientIcon::Program:
        return {"applications-development", QStyle::SP_ComputerIcon};
    case ClientIcon::Preferences:
        return {"preferences-system", QStyle::SP_FileDialogDetailedView};
    case ClientIcon::Connect:
        return {"network-wired", QStyle::SP_DriveNetIcon};
    case ClientIcon::Build:
        return {"system-run", QStyle::SP_MediaPlay};
    case ClientIcon::Disconnect:
        return {"network-offline", QStyle::SP_BrowserStop};
    case ClientIcon::Ping:
        return {"network-transmit-receive", QStyle::SP_BrowserReload};
    case ClientIcon::Update:
        return {"system-software-update", QStyle::SP_ArrowDown};
    case ClientIcon::About:
        return {"help-about", QStyle::SP_MessageBoxInformation};
    case ClientIcon::Follow:
        return {"go-jump", QStyle::SP_FileDialogContentsView};
    case ClientIcon::CancelBuild:
        return {"process-stop", QStyle::SP_MediaStop};
    }
    return {"", QStyle::SP_CustomBase};
}

} // namespace

QIcon IconFor(ClientIcon icon)
{
    const IconSource source = SourceFor(icon);
    // The style's icon is an ordinary argument, so it is fetched even when the theme has the named
    // one.
    return QIcon::fromTheme(QString::fromLatin1(source.themeName),
                            QApplication::style()->standardIcon(source.fallback));
}

} // namespace ryx::client
