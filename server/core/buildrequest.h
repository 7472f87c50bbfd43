#pragma once
// A build asked for by one connection, shared by that connection and its build thread. The build
// reports through BuildReporter, which the connection implements: the build layer never sees the
// connection's classes. Its recipients: the requester (and the connections whose queued request
// joined it), the followers ("FOLLOW") and the cancellers ("CANCEL").

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace ryx {

class CConnectSoc;
class ProcessStop;

// A recipient of a build's messages, as the build sees it.
class BuildReporter
{
public:
    // Any thread: hands one whole message to the requester's connection, never waiting for it.
    // False when nothing was sent (the server is closing).
    virtual bool SendToRequester(const char* text) = 0;
    // A follower's message, sent when `logBytes` bytes of the build's log file were written: the
    // follower reads the log up to there before it passes the message on. Any thread, under the
    // request's lock: it must not call back into the request.
    virtual bool SendAfterLog(const char* text, qint64 logBytes)
    {
        (void)logBytes;
        return SendToRequester(text);
    }

protected:
    ~BuildReporter() = default;
};

// Milliseconds of a monotonic clock.
qint64 SteadyMs();

struct BuildRequest
{
    char szProject[40] = {};
    // Copied from the connection when the request is made.
    char szLogin[34] = {};
    int nUserId = 0;
    char szPeer[64] = {};
    // The requester announced "RYXCAPS"; set at creation.
    bool bNewerClient = false;

    // Set once the build holds its project (admission, or the hand-over of a queued request),
    // before anyone else can see the request; not changed after.
    int nProjectId = 0;
    int nNumber = 0;     // the record's number; 0: not recorded
    qint64 nStarted = 0; // seconds since the epoch
    // Milliseconds of the steady clock: when the request was made, and when it took its project.
    qint64 nRequestedMs = SteadyMs();
    qint64 nStartedMs = 0;
    bool bHolds = false; // the project is marked busy for this request already

    // Sends `text` to every requester and follower unless detached. Any thread.
    // Returns false when nothing was sent.
    bool Send(const char* text);
    // Sends to every recipient (requester and followers); older clients get `olderText`, nullptr: nothing.
    bool SendChoice(const char* newerText, const char* olderText);
    // One output line: "OUT <line>" to newer clients, "LOG <line>" to older ones, requesters only:
    // a follower reads every output line from the log file instead, each once.
    bool SendOutputLine(const char* line);
    // The end of the build: `text` ("BUILDEND") to requesters and followers, then "CANCELOK" to
    // the cancellers; from then on nobody attaches.
    void End(const char* text);
    bool IsEnded() const;

    // Called by the connection when it ends; from then on nothing is sent.
    void Detach();
    // One connection (or follower) leaves, whatever its part.
    void Detach(BuildReporter* recipient);
    // True when no requester and no follower is left.
    bool IsDetached() const;

    // Set by the connection at creation.
    void SetConnection(BuildReporter* connection);
    // Whether a connection was ever set; stays true after Detach, so that a build whose
    // client left before it began still runs and records.
    bool HasConnection() const;
    // A queued request of the same user joins this one: `connection` gets its messages too.
    void AddRequester(BuildReporter* connection, bool newer);
    // False once the build has ended.
    bool AddFollower(BuildReporter* follower);

    // Ends the build's commands on behalf of `by`; `canceller` gets "CANCELOK" after the end.
    // False once the build has ended.
    bool Cancel(const QByteArray& by, BuildReporter* canceller);
    QByteArray CancelledBy() const;
    // The build thread's stop token while its stages run; null at the end. A cancel that came
    // first stops it at once.
    void AttachStop(ProcessStop* stop);

    // The build's log file, once open.
    void SetLogPath(const QString& path);
    QString LogPath() const;

    // A message of at most one frame: `prefix` and `text`, cut at a UTF-8 character boundary.
    static QByteArray Message(const char* prefix, const QByteArray& text);

private:
    enum class Role
    {
        Requester,
        Follower,
        Canceller
    };
    struct Recipient
    {
        BuildReporter* reporter;
        Role role;
        bool newer;
    };
    bool SendTo(bool requesters, bool followers, const char* newerText, const char* olderText);

    mutable std::mutex m_lock; // guards everything below; held across a send
    std::vector<Recipient> m_recipients;
    int bDetached = 0;
    bool m_bHadConnection = false;
    bool m_bEnded = false;
    QByteArray m_cancelledBy;
    ProcessStop* m_pStop = nullptr;
    QString m_logPath;
};

// Sends `text` through `connection` (any thread); nothing when connection is null. A failure
// while sending becomes an event line.
void SendToClient(CConnectSoc* connection, const char* text);

} // namespace ryx
