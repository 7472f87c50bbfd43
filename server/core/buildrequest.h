#pragma once
// A build asked for by one connection, shared by that connection and its build thread. The build
// reports through BuildReporter, which the connection implements: the build layer never sees the
// connection's classes.

#include <memory>
#include <mutex>

namespace ryx {

class CConnectSoc;

// The requester of a build, as the build sees it.
class BuildReporter
{
public:
    // Any thread: hands one whole message to the requester's connection, never waiting for it.
    // False when nothing was sent (the server is closing).
    virtual bool SendToRequester(const char* text) = 0;

protected:
    ~BuildReporter() = default;
};

struct BuildRequest
{
    char szProject[40] = {};
    // Copied from the connection when the request is made.
    char szLogin[34] = {};
    int nUserId = 0;
    bool bNewerClient = false; // the requester announced "RYXCAPS"; set at creation
    // The build's record number; 0: no record.
    int nRecordNumber = 0;

    // Sends `text` to the requesting connection unless detached. Any thread.
    // Returns false when nothing was sent.
    bool Send(const char* text);
    // Sends to every recipient; older clients get `olderText` (nullptr: nothing).
    bool SendChoice(const char* newerText, const char* olderText);
    // One output line: "OUT <line>" to newer clients, "LOG <line>" to older ones.
    bool SendOutputLine(const char* line);
    // Called by the connection when it ends; from then on nothing is sent.
    void Detach();
    bool IsDetached() const;

    // Set by the connection at creation.
    void SetConnection(BuildReporter* connection);
    // Whether a connection was ever set; stays true after Detach, so that a build whose
    // client left before it began still runs and records.
    bool HasConnection() const;

private:
    mutable std::mutex m_lock; // guards pConnection and bDetached
    BuildReporter* pConnection = nullptr;
    int bDetached = 0;
    bool m_bHadConnection = false;
};

// Sends `text` through `connection` (any thread); nothing when connection is null. A failure
// while sending becomes an event line.
void SendToClient(CConnectSoc* connection, const char* text);

} // namespace ryx
