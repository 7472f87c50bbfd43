#pragma once
// What the server counts for a scraper: builds ended by project and result, how long builds ran
// and waited in their queue, and the time of the start. The gauges (builds running and queued,
// connections, failed logins) are read from their owners when the text is made. Any thread.

#include <QByteArray>

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace ryx {

struct ServerParts;

class ServerMetrics
{
public:
    // Upper bounds of the histograms' buckets, in seconds (from 1 s to 2 h), then +Inf.
    static constexpr std::array<double, 12> Buckets{1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200};

    void SetStartTime(qint64 unixSeconds);
    // The connections now, as the listener counts them.
    void SetConnections(int live);
    int Connections() const;
    // A request took its project after `seconds` in the queue (0 when it was free).
    void BuildStarted(double queueSeconds);
    // A build ended with `result` ("built", "failed", "stopped", "cancelled") after `seconds`.
    void BuildEnded(const QByteArray& project, const QByteArray& result, double seconds);

    // The Prometheus text format (version 0.0.4) of everything above and of `running`, `queued`
    // and `loginFailures`.
    QByteArray Text(int running, int queued, quint64 loginFailures) const;

private:
    struct Histogram
    {
        std::array<quint64, Buckets.size()> counts{}; // per bucket, not cumulative
        quint64 count = 0;
        double sum = 0;
        void Observe(double seconds);
        void Write(QByteArray& out, const char* name) const;
    };

    mutable std::mutex m_lock;
    qint64 m_startTime = 0;
    int m_connections = 0;
    std::map<std::pair<QByteArray, QByteArray>, quint64> m_builds; // (project, result) -> count
    Histogram m_duration;
    Histogram m_queueWait;
};

// The text of /metrics for `server`.
QByteArray PrometheusText(ServerParts& server);

} // namespace ryx
