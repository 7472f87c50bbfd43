#pragma once
// Icons of the server windows: the desktop theme's where it has one, else drawn here.

#include <QIcon>

namespace ryx {

QIcon ServerIcon();      // program icon: window, tray, About box
QIcon PreferencesIcon(); // toolbar and menus
QIcon AboutIcon();
QIcon RunIcon();    // "Get" and "Run" on the Projects page
QIcon FolderIcon(); // the "..." choosers

} // namespace ryx
