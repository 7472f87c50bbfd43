#pragma once
// The windowed program: start-up over the running QApplication, the main window, the exit code.

#include <QStringList>

namespace ryx::client {

// Runs the client with windows on the running QApplication. `args` are the command-line words
// after the program's name. Returns the process exit code: 0, or in an unattended run the code
// --console would give.
int RunWindowedClient(const QStringList& args);

} // namespace ryx::client
