// ryx-bench's rows of build output, git no-change builds and connection memory (speedrows.h).
//
// - 200 000 lines of build output ("SendOutput 2") through RyxClient --console, against
//   `ssh 127.0.0.1 'seq 1 200000'` (an sshd of our own on a free loopback port); the same build
//   on the server's side, "BUILD" to "BUILDEND", against `seq` run directly.
// - A git build with nothing new, "BUILD" to "BUILDEND", against the same git commands run
//   here one after the other in the same clone.
// - The memory of an idle logged-in connection against a C echo server with a thread per
//   connection, and the server's memory after 5000 clients came and went against its idle.

#include "speedrows.h"

#include "benchsupport.h"
#include "blockinglink.h"
#include "loopbackssh.h"
#include "support/cheapverifier.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/serverprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ryx::benchrows {

namespace {

using Clock = std::chrono::steady_clock;
using namespace ryx::test;

constexpr int WaitMs = 60000;
constexpr int OutputLines = 200000;
constexpr int Crowd = 1000;
const QByteArray Password = "bench secret";

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double MedianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QString Ms(double ms)
{
    return ms >= 1000 ? QString::asprintf("%.2f s", ms / 1000) : QString::asprintf("%.1f ms", ms);
}

sockaddr_in LoopbackPort(quint16 port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A blocking framed connection of a bench user. Frames are taken off by their offset, so that the
// 200 000 messages of a build cost no copy of what follows each one.
class Link : public ::bench::BlockingLink
{
public:
    // Messages up to `last`; how many came before it, -1 when it never came.
    qint64 Until(const QByteArray& last)
    {
        qint64 before = 0;
        for (QByteArray message = Next(); !message.isNull(); message = Next(), ++before)
            if (message == last)
                return before;
        return -1;
    }
    bool LogIn(quint16 port)
    {
        return Connect(port) && Send("LOGIN bench") && Send("PASSW " + Password) && Until("EPRJLIST") >= 0;
    }
};

// The reference of a connection's memory: a C echo server with one thread per connection, in a
// process of its own on the servers' CPUs. Forked before this run starts any thread.
class ThreadedEcho
{
public:
    explicit ThreadedEcho(const cpu_set_t* cpus)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = LoopbackPort(0);
        socklen_t size = sizeof address;
        ::bench::Check(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(listener, SOMAXCONN) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0,
                       "the threaded echo server listens");
        m_port = ntohs(address.sin_port);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        ::bench::Check(m_pid >= 0, "the threaded echo server started");
        if (m_pid == 0) {
            if (cpus)
                ::sched_setaffinity(0, sizeof *cpus, cpus);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            for (;;) {
                const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0)
                    ::_exit(0);
                std::thread([peer] {
                    char chunk[4096];
                    for (ssize_t got; (got = ::recv(peer, chunk, sizeof chunk, 0)) > 0;)
                        if (::send(peer, chunk, size_t(got), MSG_NOSIGNAL) != got)
                            break;
                    ::close(peer);
                }).detach();
            }
        }
        ::close(listener);
    }
    ThreadedEcho(const ThreadedEcho&) = delete;
    ThreadedEcho& operator=(const ThreadedEcho&) = delete;
    ~ThreadedEcho()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    quint16 Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }

private:
    quint16 m_port = 0;
    pid_t m_pid = -1;
};

// Waits (bounded) until `check` holds; the last figures of `pid`.
template <class Pred> ProcessFigures WaitFor(pid_t pid, Pred&& check, int ms = 10000)
{
    ProcessFigures now = ReadProcessFigures(pid);
    for (const QDeadlineTimer deadline(ms); !check(now) && !deadline.hasExpired(); now = ReadProcessFigures(pid)) {
        pollfd none = {-1, 0, 0};
        ::poll(&none, 0, 20);
    }
    return now;
}

// The figures once the resident size has stopped falling for a second (at most `ms`): what an
// idle process keeps, after what it gives back once it has been idle a moment.
ProcessFigures Settled(pid_t pid, int ms = 6000)
{
    ProcessFigures low = ReadProcessFigures(pid);
    QElapsedTimer sinceLower;
    sinceLower.start();
    for (const QDeadlineTimer deadline(ms); sinceLower.elapsed() < 1000 && !deadline.hasExpired();) {
        pollfd none = {-1, 0, 0};
        ::poll(&none, 0, 100);
        const ProcessFigures now = ReadProcessFigures(pid);
        if (now.rssKiB < low.rssKiB) {
            low = now;
            sinceLower.restart();
        }
    }
    return low;
}

// Runs `program` in `folder` with its output read to the end; milliseconds, -1 on failure.
double TimedRun(const QString& program, const QStringList& arguments, const QString& folder = {},
                QByteArray* output = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    const auto start = Clock::now();
    process.start(program, arguments);
    if (!process.waitForFinished(WaitMs) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    const double ms = MsSince(start);
    if (output)
        *output = process.readAll();
    return ms;
}

// The git commands of a fetch with nothing new, as the server runs them.
const QList<QStringList> kNoChangeGit = {
    {"fetch", "--", "URL", "main"},
    {"log", "-1", "--format=%H%n%h%n%s", "FETCH_HEAD", "--"},
    {"update-index", "-q", "--refresh"},
    {"checkout", "--force", "--detach", "COMMIT"},
};

double GitByHand(const QString& clone, const QString& url, const QString& commit)
{
    const auto start = Clock::now();
    for (QStringList words : kNoChangeGit) {
        words.replaceInStrings(QStringLiteral("URL"), url).replaceInStrings(QStringLiteral("COMMIT"), commit);
        const QStringList argv = QStringList{"-c", "gc.autoDetach=false", "-c", "maintenance.autoDetach=false"} + words;
        ::bench::Check(TimedRun(QStringLiteral("git"), argv, clone) >= 0, "a git command by hand");
    }
    return MsSince(start);
}

// A remote with a commit of 50 small files on "main"; the commit's hash.
QString MakeRemote(const QString& folder)
{
    const QString work = folder + "/work";
    for (int i = 0; i < 50; ++i)
        ::bench::Check(WriteFile(work + QStringLiteral("/src%1.c").arg(i), "int f" + QByteArray::number(i) + ";\n"),
                       "the remote's files");
    const QStringList who = {"-c", "user.name=bench", "-c", "user.email=bench@example.invalid"};
    ::bench::Check(TimedRun("git", {"init", "-q", "-b", "main"}, work) >= 0 &&
                       TimedRun("git", {"add", "."}, work) >= 0 &&
                       TimedRun("git", who + QStringList{"commit", "-q", "-m", "sources"}, work) >= 0 &&
                       TimedRun("git", {"clone", "-q", "--bare", work, folder + "/remote.git"}, folder) >= 0,
                   "the git remote");
    QByteArray hash;
    ::bench::Check(TimedRun("git", {"rev-parse", "HEAD"}, work, &hash) >= 0, "the remote's commit");
    return QString::fromLatin1(hash.trimmed());
}

QByteArray Settings(const QString& folder)
{
    const QByteArray f = QFile::encodeName(folder);
    return "WriteLog=0\nClientBuild=0\n[Projects]\nId 1=1\nName 1=Lines\nOutPath 1=" + f + "\nCompileCmd 1=seq 1 " +
           QByteArray::number(OutputLines) + "\nSendOutput 1=2\nId 2=2\nName 2=Git\nOutPath 2=" + f +
           "/clone\nGitUrl 2=" + f +
           "/remote.git\nGitRef 2=main\n[Users]\nId 1=1\nLogin 1=bench\nPassword 1=" + CheapVerifier(Password) +
           "\nName 1=Bench\n[Rights]\n1-1=1\n1-2=1\n";
}

// "BUILD" to "BUILDEND" on one logged-in connection; the messages between in `messages`.
double BuildTime(Link& link, const QByteArray& project, qint64* messages = nullptr)
{
    const auto start = Clock::now();
    ::bench::Check(link.Send("BUILD " + project), "a build asked for");
    const qint64 count = link.Until("BUILDEND");
    const double ms = MsSince(start);
    ::bench::Check(count >= 0, "the build's end");
    if (messages)
        *messages = count;
    return ms;
}

// `count` logged-in connections, held until the vector goes.
std::vector<std::unique_ptr<Link>> LogInMany(quint16 port, int count)
{
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < count; ++i) {
        links.push_back(std::make_unique<Link>());
        ::bench::Check(links.back()->LogIn(port), "a login of the crowd");
    }
    return links;
}

} // namespace

void MeasureOutputGitAndMemory(const QString& serverBin, const QString& clientBin, const cpu_set_t* serverCpus,
                               const std::function<void(const SpeedRow&)>& add)
{
    ThreadedEcho echo(serverCpus);
    ServerProcess server(serverBin);
    ::bench::Check(server.Ready(), "the server copied into a temporary folder");
    OnServerCpus(server.Process(), serverCpus);
    const QString folder = server.Path("data");
    const QString commit = MakeRemote(folder);
    ::bench::Check(server.WriteSettings(Settings(folder)), "the settings file");
    server.SendOutputTo(server.Path("output.txt"));
    ::bench::Check(server.Start(), "the server listens");
    const pid_t pid = server.Pid();
    const quint16 port = server.Port();
    const ProcessFigures idle = ReadProcessFigures(pid);

    // An idle logged-in connection of a fresh server against an echo server's connection after
    // one round trip, each once its process has settled.
    {
        const auto links = LogInMany(port, Crowd);
        WaitFor(pid, [&](const ProcessFigures& now) { return now.threads >= idle.threads + Crowd; });
        const ProcessFigures held = Settled(pid);
        const double perConnection = double(held.rssKiB - idle.rssKiB) / Crowd;

        const qint64 echoBefore = ReadProcessFigures(echo.Pid()).rssKiB;
        std::vector<std::unique_ptr<Link>> echoes;
        for (int i = 0; i < Crowd; ++i) {
            echoes.push_back(std::make_unique<Link>());
            ::bench::Check(echoes.back()->Connect(echo.Port()) && echoes.back()->Send("RYXPING") &&
                               echoes.back()->Next() == "RYXPING",
                           "an echo connection");
        }
        WaitFor(echo.Pid(), [&](const ProcessFigures& now) { return now.threads >= Crowd + 1; });
        const ProcessFigures echoHeld = Settled(echo.Pid());
        const double echoPerConnection = double(echoHeld.rssKiB - echoBefore) / Crowd;
        add({QStringLiteral("RSS per idle logged-in connection (%1 connections)").arg(Crowd),
             QString::asprintf("%.1f KiB", perConnection),
             QString::asprintf("C echo server, a thread per connection: %.1f KiB", echoPerConnection),
             ::bench::Ratio(perConnection, echoPerConnection), "<= 2x echo", perConnection <= 2 * echoPerConnection});
    }

    // 5000 clients come and go, 1000 at a time (the first 1000 are those above); then the
    // server's memory once its threads are back to idle and the freed memory had its moment to
    // go back.
    {
        for (int round = 1; round < 5; ++round)
            LogInMany(port, Crowd);
        WaitFor(pid, [&](const ProcessFigures& now) { return now.threads <= idle.threads; });
        const qint64 goal = idle.rssKiB * 3 / 2;
        const ProcessFigures after = WaitFor(
            pid, [&](const ProcessFigures& now) { return now.rssKiB <= goal; }, 2000);
        add({"RSS after 5000 clients logged in and left (1000 at a time)",
             QString::asprintf("%.0f MiB", double(after.rssKiB) / 1024),
             QString::asprintf("idle %.0f MiB", double(idle.rssKiB) / 1024), ::bench::Ratio(after.rssKiB, idle.rssKiB),
             "<= 1.5x idle", after.rssKiB <= goal});
    }

    // 200 000 lines of output: on the server's side, then through the console client.
    Link link;
    ::bench::Check(link.LogIn(port), "the building client");
    {
        std::vector<double> buildMs, seqMs;
        for (int i = 0; i < 5; ++i) {
            qint64 messages = 0;
            buildMs.push_back(BuildTime(link, "Lines", &messages));
            ::bench::Check(messages >= OutputLines, "every line of the build");
            const double ms = TimedRun("seq", {"1", QString::number(OutputLines)});
            ::bench::Check(ms >= 0, "seq");
            seqMs.push_back(ms);
        }
        add({"200 000 output lines, server side \"BUILD\" to \"BUILDEND\"", Ms(MedianOf(buildMs)),
             "seq direct " + Ms(MedianOf(seqMs)), ::bench::Ratio(MedianOf(buildMs), MedianOf(seqMs)), "- (report)",
             true, false});
    }
    {
        QTemporaryDir clientDir;
        ::bench::Check(clientDir.isValid() && CopyProgram(clientBin, clientDir.filePath("RyxClient")),
                       "the client copied");
        QByteArray expected;
        for (int i = 1; i <= OutputLines; ++i)
            expected += QByteArray::number(i) + '\n';
        LoopbackSsh ssh;
        const QString why = ssh.Start(serverCpus);
        std::vector<double> clientMs, sshMs;
        for (int i = 0; i < 5; ++i) {
            QProcess client;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("RYX_PASSWORD", QString::fromLatin1(Password));
            client.setProcessEnvironment(environment);
            const auto start = Clock::now();
            client.start(clientDir.filePath("RyxClient"), {"--console", "--server", "127.0.0.1", "--port",
                                                           QString::number(port), "--user", "bench", "Lines"});
            ::bench::Check(client.waitForFinished(WaitMs) && client.exitCode() == 0, "the console build succeeds");
            clientMs.push_back(MsSince(start));
            ::bench::Check(client.readAllStandardOutput().contains(expected), "every output line, in order");
            if (why.isEmpty()) {
                QByteArray output;
                const double ms = ssh.Run(QStringLiteral("seq 1 %1").arg(OutputLines), output);
                ::bench::Check(ms >= 0 && output == expected, "ssh 127.0.0.1 seq");
                sshMs.push_back(ms);
            }
        }
        const QString figure = "200 000 output lines, SendOutput 2, RyxClient --console start to exit";
        if (why.isEmpty())
            add({figure, Ms(MedianOf(clientMs)), "ssh 127.0.0.1 'seq 1 200000' " + Ms(MedianOf(sshMs)),
                 ::bench::Ratio(MedianOf(clientMs), MedianOf(sshMs)), "<= 1.0x ssh",
                 MedianOf(clientMs) <= MedianOf(sshMs)});
        else
            add({figure, Ms(MedianOf(clientMs)), "ssh row left out: " + why, 0, "<= 1.0x ssh", false, false});
    }

    // A git build with nothing new, after the first build made the clone; in turn with the
    // same git commands by hand in that clone.
    {
        BuildTime(link, "Git");
        const QString clone = folder + "/clone";
        ::bench::Check(QFileInfo::exists(clone + "/.git"), "the clone of the first git build");
        std::vector<double> buildMs, handMs;
        for (int i = 0; i < 15; ++i) {
            buildMs.push_back(BuildTime(link, "Git"));
            handMs.push_back(GitByHand(clone, folder + "/remote.git", commit));
        }
        add({"git no-change rebuild, \"BUILD\" to \"BUILDEND\"", Ms(MedianOf(buildMs)),
             "the same git commands by hand " + Ms(MedianOf(handMs)),
             ::bench::Ratio(MedianOf(buildMs), MedianOf(handMs)), "<= 1.2x by hand",
             MedianOf(buildMs) <= 1.2 * MedianOf(handMs)});
    }
    ::bench::Check(server.Stop(), "the server closes in order");
}

} // namespace ryx::benchrows
