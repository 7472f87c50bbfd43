#pragma once
// A build asked for by one connection, shared by that connection and its build thread.

#include <memory>
#include <mutex>

namespace ryx {

class CConnectSoc;

struct BuildRequest
{
    char szProject[40] = {};
    // Copied from the connection when the request is made.
    char szLogin[34] = {};
    int nUserId = 0;

    // Sends `text` to the requesting connection unless detached. Any thread.
    // Returns false when nothing was sent.
    bool Send(const char* text);
    // Called by the connection when it ends; from then on nothing is sent.
    void Detach();
    bool IsDetached() const;

    // Set by the connection at creation.
    void SetConnection(CConnectSoc* connection);
    // Whether a connection was ever set; stays true after Detach, so that a build whose
    // client left before it began still runs and records.
    bool HasConnection() const;

private:
    mutable std::mutex m_lock; // guards pConnection and bDetached
    CConnectSoc* pConnection = nullptr;
    int bDetached = 0;
    bool m_bHadConnection = false;
};

// Sends `text` through `connection` (any thread); nothing when connection is null or the
// server is closing.
void SendToClient(CConnectSoc* connection, const char* text);

} // namespace ryx
