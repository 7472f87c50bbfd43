#pragma once
// Console mode: the unattended build (or update) without windows. Event lines go to standard
// output, notices to standard error, and the exit code tells how the run ended.

#include <QStringList>

namespace ryx {

// Exit code of a usage error, or of a run without a server set.
inline constexpr int UsageExitCode = 64;

// Runs the client on the current QCoreApplication. `args` are the program's arguments after
// its name: "--console", "--update", "--help", "--version" and the command-line words.
int RunConsoleClient(const QStringList& args);

} // namespace ryx
