// The project list at full size: the real RyxServer --headless with 1023 projects, 1023 users and
// a right for every pair; a framed client logs in and times "PASSW" to "EPRJLIST". Beside it, on
// a ServerConfig loaded from the same file, the rights lookup the list needs: the one-pass
// FindRightsOfUser against a FindRight walk per project.
//
//   bench_projectlist [path to RyxServer]

#include "benchsupport.h"
#include "fullconfig.h"

#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace ryx::test;
using bench::Measure;
using bench::Require;
using ryx::ServerConfig;

namespace {

// Measures the project list twice: over the network against a server process of its own, and in
// this process by calling the two lookups directly. main writes one settings file, loads it back
// as the expected content, and starts the copied server beside it. TimeLogin then compares what
// the server sent with that loaded configuration, so both halves work on the same data. The server
// is stopped before the lookups are timed.
constexpr int kWaitMs = 120000;
constexpr int kLoginRuns = 5;
constexpr int kLookupRuns = 3;

// Owns the child process and the output read from it so far. Stop returns at once when nothing
// runs, so the destructor can follow an earlier call of it.
class Server
{
public:
    ~Server() { Stop(); }

    // False when the process does not start or the listening line does not come in time. The port
    // must be the one in the settings file, because the awaited line contains it. startMs is
    // written only once the process has started.
    bool Start(const QString& program, const QString& home, quint16 port, double* startMs)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These variables move the per-user data and configuration folders below the given home,
        // away from those of the account that runs the benchmark.
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        m_process.setProcessEnvironment(env);
        m_process.setProgram(program);
        m_process.setArguments({QStringLiteral("--headless")});
        QElapsedTimer timer;
        timer.start();
        m_process.start();
        if (!m_process.waitForStarted(kWaitMs))
            return false;
        // The clock runs on until this line appears, so startMs includes what the server does
        // before it listens, not just the process start.
        const bool listening = WaitForOutput("Server started Listening, Port: " + QByteArray::number(port));
        *startMs = double(timer.nsecsElapsed()) / 1e6;
        return listening;
    }

    void Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // A polite request first; the kill follows only after kWaitMs without an end, and is
        // waited for as well.
        m_process.terminate();
        if (!m_process.waitForFinished(kWaitMs)) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    QByteArray Output() const { return m_output; }

private:
    // The leading :: is needed: inside the class the plain name finds this member and hides the
    // free function.
    bool WaitForOutput(const QByteArray& text) { return ::WaitForOutput(m_process, m_output, text, kWaitMs); }

    QProcess m_process;
    QByteArray m_output;
};

// The replies a full login must bring: greeting, version, and every project in order.
bool IsFullList(const QByteArrayList& replies, const ServerConfig& cfg, int userNumber)
{
    // The four others are the greeting, the version, PRJLIST and EPRJLIST, so 1023 projects make
    // 1027 replies. This check also keeps the fixed indexes below in range.
    if (replies.size() != int(cfg.Projects.size()) + 4)
        return false;
    if (replies[0] != "LOG Hello, User Number " + QByteArray::number(userNumber) || !replies[1].startsWith("SRVVER ") ||
        replies[2] != "PRJLIST" || replies.last() != "EPRJLIST")
        return false;
    for (size_t i = 0; i < cfg.Projects.size(); ++i) {
        // Names start after three replies: project 0 is reply 3, project 1022 is reply 1025.
        if (replies[qsizetype(i) + 3] != QByteArray("PRJNAME ") + cfg.Projects[i].Name)
            return false;
    }
    return true;
}

// Times "PASSW" to "EPRJLIST" on a fresh connection; negative when the list is not whole.
double TimeLogin(quint16 port, const ServerConfig& cfg, int userNumber, const QByteArray& password)
{
    FramedClient client;
    if (!client.Connect(port))
        return -1;
    client.Send("LOGIN " + bench::LoginOf(userNumber));
    if (client.Next(kWaitMs) != "WPASS !")
        return -1;
    // The clock starts after the password was asked for, which leaves connecting and the login
    // name out of the figure.
    QElapsedTimer timer;
    timer.start();
    client.Send("PASSW " + password);
    const QByteArrayList replies = client.Until("EPRJLIST", kWaitMs);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    client.socket.disconnectFromHost();
    // The comparison comes after the time was taken, so its cost is not in the result.
    return IsFullList(replies, cfg, userNumber) ? ms : -1;
}

// Permitted projects of `userId` the old way: one FindRight walk per project.
int CountByWalks(const ServerConfig& cfg, int userId)
{
    int permitted = 0;
    for (const ryx::ProjectInfo& p : cfg.Projects)
        permitted += cfg.FindRight(userId, p.Id) != 0;
    return permitted;
}

// The same with one pass over the rights, as the server now does.
int CountByOnePass(const ServerConfig& cfg, int userId)
{
    const QHash<int, int> rights = cfg.FindRightsOfUser(userId);
    int permitted = 0;
    // A project missing from the hash reads as 0 and counts as not permitted.
    for (const ryx::ProjectInfo& p : cfg.Projects)
        permitted += rights.value(p.Id, 0) != 0;
    return permitted;
}

// The one pass must answer as the walks do: first entry of a pair wins, no entry is 0.
bool LookupsAgree()
{
    ServerConfig cfg;
    for (int id = 1; id <= 5; ++id) {
        ryx::ProjectInfo p;
        p.Id = id;
        cfg.Projects.push_back(p);
    }
    // Each entry is user, project, right. For user 7, project 1 has 0 before 2, project 2 has 3
    // before 0 and project 5 has 4 before 5, so the first ones must win. Project 3 belongs to user
    // 8 only and project 4 has no entry.
    cfg.Rights = {{7, 1, 0}, {7, 1, 2}, {7, 2, 3}, {7, 2, 0}, {8, 3, 1}, {7, 5, 4}, {7, 5, 5}};
    const QHash<int, int> rights = cfg.FindRightsOfUser(7);
    for (const ryx::ProjectInfo& p : cfg.Projects) {
        if (rights.value(p.Id, 0) != cfg.FindRight(7, p.Id))
            return false;
    }
    // The default -1 shows that the right 0 of project 1 is really stored; the loop above cannot
    // tell a stored 0 from a missing entry.
    return rights.value(1, -1) == 0 && rights.value(2) == 3 && rights.value(5) == 4 && !rights.contains(3);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Require(LookupsAgree(), "FindRightsOfUser answers as FindRight");
    const QString source = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(RYX_SERVER_BIN);
    QTemporaryDir dir;
    Require(dir.isValid(), "temporary folder");
    const QString program = dir.filePath(QStringLiteral("RyxServer"));
    Require(QFile::copy(source, program), "copy RyxServer into the temporary folder");
    Require(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner), "run permission");

    const QByteArray password = "bench password";
    const QByteArray verifier = ServerConfig::HashPassword(password.constData());
    Require(ServerConfig::IsPasswordHash(verifier), "verifier");
    const quint16 port = FreePort();
    Require(port != 0, "free port");
    {
        ServerConfig written;
        written.SetIniPath(dir.filePath(QStringLiteral("RyxServer.ini")));
        // The server learns its port from this file, and Start and TimeLogin use the same number.
        written.Port = port;
        bench::FillFullConfig(written, verifier);
        Require(written.SaveServerConfig(), "write RyxServer.ini");
    }
    ServerConfig cfg;
    cfg.SetIniPath(dir.filePath(QStringLiteral("RyxServer.ini")));
    cfg.LoadServerConfig();
    const int count = ServerConfig::MaxListEntries;
    Require(int(cfg.Projects.size()) == count && int(cfg.Users.size()) == count, "the file loads whole");

    Server server;
    double startMs = 0;
    Require(server.Start(program, dir.path(), port, &startMs), "RyxServer --headless listens");
    std::printf("RyxServer --headless, %d projects x %d users, %zu rights: listening after %.0f ms\n", count, count,
                cfg.Rights.size(), startMs);

    // The users whose rights come first and last in the list: best and worst case of a walk.
    struct Case
    {
        const char* what;
        int number;
    };
    const Case cases[] = {{"first user", 1}, {"last user", count}};

    // The password check is timed alone here, so its share of the login figures can be printed
    // beside them.
    const bench::Timing verify = Measure(
        kLoginRuns, [&] { Require(ServerConfig::CheckPassword(verifier, password.constData()), "password verifies"); });
    std::printf("Login over loopback, PASSW to EPRJLIST (%d PRJNAME), best/median of %d logins\n", count, kLoginRuns);
    for (const Case& c : cases) {
        bool whole = true;
        // TimeLogin stands first, so a failed login does not keep the later runs from being made.
        const bench::Timing t =
            Measure(kLoginRuns, [&] { whole = TimeLogin(port, cfg, c.number, password) >= 0 && whole; });
        Require(whole, "every login brings the whole list");
        std::printf("  %-10s  %8.1f ms  %8.1f ms\n", c.what, t.bestMs, t.medianMs);
    }
    std::printf("  of which one Argon2id verification: %.1f ms (median, in this process)\n", verify.medianMs);
    server.Stop();

    std::printf("Rights lookup for one project list, in this process, best/median of %d runs\n", kLookupRuns);
    std::printf("  %-10s  %24s  %24s  %8s\n", "", "FindRight per project", "FindRightsOfUser", "ratio");
    for (const Case& c : cases) {
        // User numbers start at 1 and the vector at 0: user 1023 is entry 1022.
        const int userId = cfg.Users[size_t(c.number - 1)].Id;
        int byWalks = 0;
        int byPass = 0;
        const bench::Timing walks = Measure(kLookupRuns, [&] { byWalks = CountByWalks(cfg, userId); });
        const bench::Timing pass = Measure(kLookupRuns, [&] { byPass = CountByOnePass(cfg, userId); });
        // Every right was filled in as granted, so both counts must equal the number of projects;
        // a lookup that missed some would make the ratio meaningless.
        Require(byWalks == count && byPass == byWalks, "both lookups permit every project");
        std::printf("  %-10s  %10.2f ms %10.2f ms  %10.2f ms %10.2f ms  %7.2fx\n", c.what, walks.bestMs, walks.medianMs,
                    pass.bestMs, pass.medianMs, bench::Ratio(walks.medianMs, pass.medianMs));
    }
    return 0;
}
