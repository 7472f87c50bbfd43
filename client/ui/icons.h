#pragma once
// Toolbar and window icons: the desktop theme's, with the style's built-in pictures where the
// theme has none.

#include <QIcon>

namespace ryx::client {

enum class ClientIcon
{
    Program,
    Preferences,
    Connect,
    Build,
    Disconnect,
    Ping,
    Update,
    About,
    Follow,
    CancelBuild,
};

QIcon IconFor(ClientIcon icon);

} // namespace ryx::client
