#pragma once
// The lines of a command's output that say why it failed: the server's failure summary picks them,
// the client's output pane marks them.

#include <QByteArrayView>

namespace ryx {

// A line that says why a command failed: "error:" as a word in any case (compilers' "error:"
// and "fatal error:", git's "error:", "collect2: error:"), make's "make: ***", ninja's
// "FAILED: ", "CMake Error", a linker's ": undefined reference to", git's "fatal:".
bool IsErrorLine(QByteArrayView line);

} // namespace ryx
