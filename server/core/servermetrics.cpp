/*
 * Collects build counts, two histograms, the connection count and the start time, and renders them
 * as text for a scraper. The setters and BuildStarted and BuildEnded update the stored figures as
 * things happen; Text formats them together with the figures its caller passes in. One mutex
 * covers updates and rendering, so a scrape never sees half of an update. PrometheusText gathers
 * the passed figures from the other server parts.
 */
#include "server/core/servermetrics.h"

#include "server/core/serverparts.h"

namespace ryx {

namespace {

// A label value: backslash, double quote and line feed escaped, as the text format asks.
void AppendLabel(QByteArray& out, const QByteArray& value)
{
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// Writes the two comment lines that introduce a metric; they go out once, ahead of its samples,
// even when there are no samples yet.
void Header(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void Sample(QByteArray& out, const char* name, double value)
{
    out += name;
    out += ' ';
    // Fifteen digits keep large whole numbers exact: with the default six, a start time of
    // 1700000000 would come out as 1.7e+09.
    out += QByteArray::number(value, 'g', 15);
    out += '\n';
}

} // namespace

// Takes no lock itself, and neither does Write: the ServerMetrics methods that call them hold
// m_lock.
void ServerMetrics::Histogram::Observe(double seconds)
{
    // A negative time would make the sum go down, which a scraper takes for a restart.
    if (seconds < 0)
        seconds = 0;
    for (size_t i = 0; i < Buckets.size(); ++i) {
        // Bounds are inclusive and the first that fits wins: 5 s goes to the bucket of 5, 7 s to
        // that of 10. A time of 8000 s fits none and shows only in count and sum.
        if (seconds <= Buckets[i]) {
            ++counts[i];
            break;
        }
    }
    ++count;
    sum += seconds;
}

void ServerMetrics::Histogram::Write(QByteArray& out, const char* name) const
{
    quint64 cumulative = 0;
    for (size_t i = 0; i < Buckets.size(); ++i) {
        // The format wants each bucket to include the smaller ones: stored counts 3, 2, 0 are
        // written as 3, 5, 5.
        cumulative += counts[i];
        out += name;
        out +=
            "_bucket{le=\"" + QByteArray::number(Buckets[i], 'g', 15) + "\"} " + QByteArray::number(cumulative) + '\n';
    }
    out += name;
    // Uses count, not the running total, which lacks the times above the last bound.
    out += "_bucket{le=\"+Inf\"} " + QByteArray::number(count) + '\n';
    out += name;
    out += "_sum " + QByteArray::number(sum, 'g', 15) + '\n';
    out += name;
    out += "_count " + QByteArray::number(count) + '\n';
}

void ServerMetrics::SetStartTime(qint64 unixSeconds)
{
    std::lock_guard lock(m_lock);
    m_startTime = unixSeconds;
}

void ServerMetrics::SetConnections(int live)
{
    std::lock_guard lock(m_lock);
    m_connections = live;
}

int ServerMetrics::Connections() const
{
    std::lock_guard lock(m_lock);
    return m_connections;
}

void ServerMetrics::BuildStarted(double queueSeconds)
{
    std::lock_guard lock(m_lock);
    m_queueWait.Observe(queueSeconds);
}

void ServerMetrics::BuildEnded(const QByteArray& project, const QByteArray& result, double seconds)
{
    std::lock_guard lock(m_lock);
    // A pair seen for the first time starts at zero here, so its series appears with its first
    // ended build.
    ++m_builds[{project, result}];
    m_duration.Observe(seconds);
}

QByteArray ServerMetrics::Text(int running, int queued, quint64 loginFailures) const
{
    std::lock_guard lock(m_lock);
    QByteArray out;
    out.reserve(2048 + int(m_builds.size()) * 64);
    Header(out, "ryx_builds_total", "counter", "Builds ended, by project and result.");
    // The map is sorted, so the series keep the same order from one scrape to the next.
    for (const auto& [key, count] : m_builds) {
        out += "ryx_builds_total{project=\"";
        AppendLabel(out, key.first);
        out += "\",result=\"";
        AppendLabel(out, key.second);
        out += "\"} " + QByteArray::number(count) + '\n';
    }
    Header(out, "ryx_build_duration_seconds", "histogram", "Time from a build's start to its end.");
    m_duration.Write(out, "ryx_build_duration_seconds");
    Header(out, "ryx_build_queue_wait_seconds", "histogram", "Time a build request waited for its project.");
    m_queueWait.Write(out, "ryx_build_queue_wait_seconds");
    Header(out, "ryx_builds_running", "gauge", "Builds running now.");
    Sample(out, "ryx_builds_running", running);
    Header(out, "ryx_builds_queued", "gauge", "Build requests waiting for their project.");
    Sample(out, "ryx_builds_queued", queued);
    Header(out, "ryx_connections", "gauge", "Client connections open now.");
    Sample(out, "ryx_connections", m_connections);
    Header(out, "ryx_login_failures_total", "counter", "Logins refused for a wrong login or password.");
    Sample(out, "ryx_login_failures_total", double(loginFailures));
    Header(out, "ryx_start_time_seconds", "gauge", "Unix time of the server's start.");
    Sample(out, "ryx_start_time_seconds", double(m_startTime));
    return out;
}

QByteArray PrometheusText(ServerParts& server)
{
    // The three figures are fetched before Text takes m_lock, so no other part is called under it.
    return server.metrics.Text(server.builds.Running(), server.builds.Queued(), server.logins.TotalFailures());
}

} // namespace ryx
