#pragma once
// A build's log file sent to one connection at the pace the peer reads it ("GETLOG": "LOGDATA"
// chunks, then "ENDLOG"), or followed ("FOLLOW": its lines as "OUT" messages, with the build's
// own messages in their place among them, up to "BUILDEND"). A follower takes every output line
// from the file, so it never misses or repeats one, and a follower that does not read only
// falls behind: the build never waits for it. Lives on the connection's thread.

#include "server/core/buildrequest.h"

#include <QFile>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ryx {

class CConnectSoc;

class CLogStream : public QObject, public BuildReporter
{
    Q_OBJECT
    Q_DISABLE_COPY(CLogStream)
public:
    enum class Kind
    {
        Chunks, // "LOGDATA" pieces of the file, byte for byte, then "ENDLOG"
        Lines   // follows `build`: "OUT" lines after its log's first line, and its messages
    };
    // Chunks: `path` is the log; a running `build` (else null) makes it go on until its end.
    // Lines: the log is `build`'s, once it has one. `connection` outlives the stream.
    CLogStream(CConnectSoc& connection, Kind kind, const QString& path, std::shared_ptr<BuildRequest> build,
               QObject* parent);
    ~CLogStream() override;

    // False when the file cannot be opened (Chunks) or the build has ended (Lines).
    bool Begin();

    // A follower's messages; any thread.
    bool SendToRequester(const char* text) override;
    bool SendAfterLog(const char* text, qint64 logBytes) override;

signals:
    // Everything is sent (or the connection is gone): the stream may be deleted.
    void finished();

private:
    // Invoked by name from other threads: its event is Qt's own.
    Q_INVOKABLE void Pump();
    void PumpLater();
    // Lines: the complete lines from the offset up to `limit`; false when there is none.
    bool SendLines(qint64 limit);
    // Chunks: the next piece; false at the end of what is written so far.
    bool SendChunk();
    bool OpenLog();
    void Finish();

    CConnectSoc& m_connection;
    const Kind m_kind;
    QString m_path;
    const std::shared_ptr<BuildRequest> m_pBuild;
    QFile m_file;
    qint64 m_nOffset = 0;
    bool m_bFollowing = false;
    bool m_bDone = false;
    bool m_bPumpPosted = false;
    QTimer m_timer;
    // The build's messages for a follower, with the size its log had when each was sent.
    std::deque<std::pair<qint64, QByteArray>> m_pending;
    std::mutex m_inboxLock; // guards m_inbox and m_bInboxPosted
    std::vector<std::pair<qint64, QByteArray>> m_inbox;
    bool m_bInboxPosted = false;
};

} // namespace ryx
