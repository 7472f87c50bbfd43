/*
 * Times the real server from its launch to its listening line with three settings files, and turns
 * the figures into rows with goals. ConfigStartRows makes one Start record per kind and has its
 * file saved by ServerConfig itself; the timing rounds then add to each record's times and peak
 * memory. The start with the empty file is the reference the other two are divided by. A failed
 * check throws CheckFailed, and the unwinding destroys the records together with the server
 * processes they own.
 */
#include "configstart.h"

#include "benchsupport.h"
#include "fullconfig.h"
#include "support/serverprocess.h"

#include "server/config/serverconfig.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <memory>

namespace bench {

namespace {

// Odd, so that the median is a time really measured: of 5 sorted values MedianOf takes index 2.
constexpr int kRounds = 5;

enum class Kind
{
    Empty,
    Team,
    Full,
};

struct Start
{
    Kind kind;
    std::unique_ptr<ryx::test::ServerProcess> server;
    std::vector<double> ms;
    qint64 peakKiB = 0; // the largest VmHWM of the runs, read while listening
    qint64 fileBytes = 0;
    size_t rights = 0;
};

// The settings file as the server writes it, on the server's own port.
void WriteSettings(Start& start, const QByteArray& verifier)
{
    ryx::test::ServerProcess& server = *start.server;
    ryx::ServerConfig cfg;
    cfg.SetIniPath(server.SettingsPath());
    // Kind::Empty matches neither branch: its file holds a default ServerConfig with nothing but
    // the port set.
    if (start.kind == Kind::Team)
        FillTeamConfig(cfg, verifier);
    else if (start.kind == Kind::Full)
        FillFullConfig(cfg, verifier);
    cfg.Port = server.Port();
    start.rights = cfg.Rights.size();
    Check(cfg.SaveServerConfig(), "the settings file written");
    start.fileBytes = QFileInfo(server.SettingsPath()).size();
}

// Time from the exec of the server to its line saying it listens.
void TimeOneStart(Start& start)
{
    ryx::test::ServerProcess& server = *start.server;
    QElapsedTimer timer;
    timer.start();
    Check(server.Start(), "the server listens");
    // Taken before the memory is read and the server stopped, so neither counts as start time.
    start.ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    // Read before Stop(), while the process still exists under this pid.
    const ryx::test::ProcessFigures figures = ryx::test::ReadProcessFigures(server.Pid());
    Check(figures.peakKiB > 0, "the server's peak RSS");
    start.peakKiB = std::max(start.peakKiB, figures.peakKiB);
    Check(server.Stop(), "the server closes in order");
}

// Takes a copy, so the sort leaves the caller's times in the order of the rounds. `values` must
// not be empty.
double MedianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QString Ms(double ms)
{
    // Whole milliseconds from 100 up, one decimal below: 431.6 gives "432 ms", 12.34 gives "12.3
    // ms".
    return ms >= 100 ? QString::asprintf("%.0f ms", ms) : QString::asprintf("%.1f ms", ms);
}

QString MiB(qint64 kib)
{
    return QString::asprintf("%.0f MiB", double(kib) / 1024);
}

} // namespace

std::vector<StartRow> ConfigStartRows(const QString& serverBin, const std::function<void(QProcess&)>& prepare)
{
    const QByteArray verifier = ryx::ServerConfig::HashPassword("bench password");
    Check(ryx::ServerConfig::IsPasswordHash(verifier), "a verifier");
    std::vector<Start> starts;
    for (const Kind kind : {Kind::Empty, Kind::Team, Kind::Full}) {
        // The last braces are the empty list of times; the other fields keep their defaults. The
        // unique_ptr makes a Start movable but not copyable, hence the std::move below.
        Start start{kind, std::make_unique<ryx::test::ServerProcess>(serverBin), {}};
        Check(start.server->Ready(), "the server copied into a temporary folder");
        prepare(start.server->Process());
        WriteSettings(start, verifier);
        starts.push_back(std::move(start));
    }
    // The three in turn, so that each meets the same moments of the machine's load.
    for (int round = 0; round < kRounds; ++round) {
        for (Start& start : starts)
            TimeOneStart(start);
    }
    // The indexes follow the order of the kinds in the loop that filled `starts`; a change there
    // has to be made here too.
    const Start& empty = starts[0];
    const Start& team = starts[1];
    const Start& full = starts[2];
    const double emptyMs = MedianOf(empty.ms), teamMs = MedianOf(team.ms), fullMs = MedianOf(full.ms);
    const QString reference = QStringLiteral("empty file %1").arg(Ms(emptyMs));
    std::vector<StartRow> rows;
    rows.push_back({QStringLiteral("start with %1 projects and %2 users (%3 rights each), exec to listening, "
                                   "median of %4")
                        .arg(ryx::ServerConfig::MaxListEntries)
                        .arg(TeamUsers)
                        .arg(TeamRightsPerUser)
                        .arg(kRounds),
                    Ms(teamMs), reference, Ratio(teamMs, emptyMs), QStringLiteral("<= 5x the empty start"),
                    teamMs <= 5 * emptyMs});
    const QString fullFigure = QStringLiteral("start with every user granted every project (%1 rights, %2 MiB file)")
                                   .arg(full.rights)
                                   .arg(double(full.fileBytes) / (1024.0 * 1024.0), 0, 'f', 1);
    rows.push_back({fullFigure + QStringLiteral(", exec to listening, median of %1").arg(kRounds), Ms(fullMs),
                    reference, Ratio(fullMs, emptyMs), QStringLiteral("<= 0.5 s"), fullMs <= 500});
    // Both figures are in KiB, so the goal of 64 MiB is compared as 64 * 1024 = 65536.
    rows.push_back({fullFigure + QStringLiteral(", peak RSS (VmHWM) at listening"), MiB(full.peakKiB),
                    QStringLiteral("empty file %1").arg(MiB(empty.peakKiB)),
                    Ratio(double(full.peakKiB), double(empty.peakKiB)), QStringLiteral("<= 64 MiB"),
                    full.peakKiB <= 64 * 1024});
    return rows;
}

} // namespace bench
