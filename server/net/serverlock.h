#pragma once
// Process-wide objects shared by the server's threads.

#include <QString>
#include <atomic>
#include <mutex>

namespace ryx {

// One lock for the whole server: held by a connection thread for the handling of one client
// message, and guarding ServerConfig. Never held while a process runs, while waiting for the
// interface thread, or while a password is verified.
extern std::recursive_mutex g_serverLock;

// Values read at start and kept for the life of the process.
struct ServerContext
{
    int version[4] = {0, 0, 0, 0}; // the server's own product version
    QString programFolder;          // with trailing "/"
    QString clientProgramPath;      // programFolder + "RyxClient"
    // False once the server has begun to close: nothing more is sent to clients.
    std::atomic<bool> running{true};
};
ServerContext& Server();

} // namespace ryx
