#pragma once
// What a running server knows of itself: read at start and kept for the runtime's life.

#include <QString>
#include <atomic>

namespace ryx {

struct ServerContext
{
    int version[4] = {0, 0, 0, 0}; // the server's own product version
    QString programFolder;         // with trailing "/"
    QString clientProgramPath;     // programFolder + "RyxClient"
    // False once the server has begun to close: nothing more is sent to clients.
    std::atomic<bool> running{true};
    // The TLS listener's port, 0 without one; set before any connection is accepted.
    int tlsPort = 0;

    // Sets programFolder (a trailing "/" added) and the client program path in it.
    void SetProgramFolder(const QString& folder);
};

// Fills `context` from the running program: own version record, its folder, the client file.
void LoadServerContext(ServerContext& context);

} // namespace ryx
