// The server's figures under load, each beside a reference measured in the same run: the real
// RyxServer --headless in a temporary program folder, driven over loopback by plain blocking
// and non-blocking sockets (TCP_NODELAY on every client socket, so that only the server's own
// sending shows). The server and the echo server share CPUs, the clients have others; a ping
// and its echo reference are taken in turn on one client thread.
//
//   ryx-bench [--server PATH] [--client PATH] [RyxServer [RyxClient]]

#include "benchsupport.h"
#include "configstart.h"
#include "downloadrows.h"
#include "loopbackssh.h"
#include "processcount.h"
#include "speedrows.h"
#include "support/cheapverifier.h"
#include "support/crowd.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/serverprocess.h"

#include "server/config/serverconfig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ryx::test;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a server and an echo process, drives both with the same kind of client, and collects one
// table row per figure. main reads the options and catches signals; Run then takes the
// measurements in a fixed order, since later ones compare with the idle figures and ping times
// taken first. Wire does the one-at-a-time clients and LoginStorm the simultaneous ones. Failures
// travel as exceptions from Require up to main, so the owners of processes and folders clean up.
// The table is printed at the very end, after the server has stopped.
constexpr int IoWaitMs = 60000;
constexpr int ProjectCount = 1023;
const QByteArray Password = "bench secret";
const QByteArray PingText = "RYXPING";

// SIGINT or SIGTERM: the run stops at its next check and ends what it started on the way out.
volatile std::sig_atomic_t g_stopSignal = 0;

// Storing a sig_atomic_t is one of the few things a signal handler may do; the reaction happens in
// normal code, in Require and in the waiting loops.
void OnStopSignal(int signo)
{
    g_stopSignal = signo;
}

void CatchStopSignals()
{
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a client blocked in poll or send returns at once.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// The signal is looked at before the condition. A call interrupted by Ctrl+C would otherwise be
// reported as a failed check, and a check that holds would let the run go on.
void Require(bool ok, const char* what)
{
    if (g_stopSignal != 0)
        throw bench::CheckFailed{"stopped by a signal"};
    bench::Check(ok, what);
}

// Where the processes run. On a virtual machine a loopback round trip between two CPUs can cost
// many times one within a CPU, so the server and the echo server share their CPUs and the
// clients have others of their own: a round trip to either crosses the same way.
struct Pinning
{
    // While this is false both sets are empty and must not be applied.
    bool on = false;
    cpu_set_t server = {};
    cpu_set_t client = {};
    // The choice in words, printed at the start and above the table.
    QString text;
};

QString CpuList(const std::vector<int>& cpus)
{
    // Joins neighbours into ranges: 0, 1, 2, 5 become "0-2,5". The numbers must come in ascending
    // order, as ChoosePinning collects them.
    QStringList parts;
    for (size_t i = 0; i < cpus.size();) {
        size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1)
            ++last;
        parts += last == i ? QString::number(cpus[i]) : QStringLiteral("%1-%2").arg(cpus[i]).arg(cpus[last]);
        i = last + 1;
    }
    return parts.join(',');
}

// The clients take the last CPU this process may use (the last two from 6 on: the storm's
// logins and its pinger then do not share one), the server and the echo server the others.
Pinning ChoosePinning()
{
    Pinning pinning;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    // Asks for the CPUs allowed to this process instead of counting those of the machine, so an
    // outer restriction is respected. If the call fails the list stays empty and nothing is
    // pinned.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    if (cpus.size() < 2) {
        pinning.text = QStringLiteral("one CPU: nothing pinned, server and clients share it");
        return pinning;
    }
    // With 8 CPUs the servers get 0-5 and the clients 6-7; with 4 they get 0-2 and 3. At least two
    // CPUs are left at this point, so neither side is empty.
    const size_t clients = cpus.size() >= 6 ? 2 : 1;
    const std::vector<int> serverCpus(cpus.begin(), cpus.end() - long(clients)),
        clientCpus(cpus.end() - long(clients), cpus.end());
    CPU_ZERO(&pinning.server);
    CPU_ZERO(&pinning.client);
    for (int cpu : serverCpus)
        CPU_SET(cpu, &pinning.server);
    for (int cpu : clientCpus)
        CPU_SET(cpu, &pinning.client);
    pinning.on = true;
    pinning.text = QStringLiteral("server and echo server on CPU %1, clients on CPU %2")
                       .arg(CpuList(serverCpus), CpuList(clientCpus));
    return pinning;
}

// For a process of the server's side (the server, sshd): its CPUs, and its end with ours, even
// when ours is killed.
void ServerSide(QProcess& process, const Pinning& pinning)
{
    ryx::benchrows::OnServerCpus(process, pinning.on ? &pinning.server : nullptr);
}

double UsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    // Sorts its own copy, so the caller's order stays.
    std::sort(values.begin(), values.end());
    // Rounds to the nearest position: of 5000 values, 0.99 gives 4949.01 + 0.5, cut to index 4949.
    // For an even count the median is the upper of the two middle values, and no average is
    // formed.
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

double Median(const std::vector<double>& values)
{
    return Percentile(values, 0.5);
}

void NoDelay(int fd)
{
    // Wire::LogIn sends two small frames one after the other; with Nagle's algorithm the second
    // could be held back until the first is acknowledged, and that wait would be measured too.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in Loopback(quint16 port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // Port and address go in network byte order. Port 0 is used for binding and lets the system
    // choose a free one.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Frames taken off a byte stream as they complete.
struct FrameReader
{
    // Holds what has arrived but is not yet taken: one read may bring half a frame or several, so
    // callers append and then call Take until it returns false.
    QByteArray buffer;
    bool Take(QByteArray& body) { return TakeFrame(buffer, body); }
};

// One blocking framed client; every frame goes out in one write.
class Wire
{
public:
    ~Wire()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Call it once per object, because m_fd is simply replaced. After a failed connect the
    // descriptor stays in m_fd for the destructor to close.
    bool Connect(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(port);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return false;
        NoDelay(m_fd);
        return true;
    }
    bool Send(const QByteArray& text) { return SendRaw(Frame(text)); }
    bool SendRaw(const QByteArray& bytes)
    {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the program. A send of fewer bytes counts as a failure, as the rest of the
        // frame is not sent later.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // The next frame; null when the connection ends or nothing comes for a minute.
    QByteArray Next()
    {
        QByteArray body;
        // Frames left from an earlier read are used up first. Polling first could wait a minute
        // for data that is already in the buffer.
        while (!m_reader.Take(body)) {
            pollfd one = {m_fd, POLLIN, 0};
            // Both a timeout (0) and an error (-1) end the wait, and so does an interrupting
            // signal, which the caller's Require then reports as a stop.
            if (::poll(&one, 1, IoWaitMs) != 1)
                return {};
            char chunk[65536];
            const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return {};
            m_reader.buffer.append(chunk, got);
        }
        return body;
    }
    bool Until(const QByteArray& last)
    {
        // Drops the messages before `last`. The minute of patience applies to each message, not to
        // the whole sequence.
        for (QByteArray message = Next(); !message.isNull(); message = Next())
            if (message == last)
                return true;
        return false;
    }
    bool LogIn(quint16 port, const QByteArray& login)
    {
        // The password is sent without waiting for the question; Until skips that answer with the
        // others. Reading up to EPRJLIST matters, because RoundTrip takes the next frame as its
        // answer, whatever it is.
        return Connect(port) && Send("LOGIN " + login) && Send("PASSW " + Password) && Until("EPRJLIST");
    }
    // One message out and the next one back, in microseconds; the answer in `reply` when given.
    double RoundTrip(const QByteArray& text, QByteArray* reply = nullptr)
    {
        const auto start = Clock::now();
        Require(Send(text), "a message sent");
        const QByteArray answer = Next();
        // The time is taken before the answer is checked or copied, so that this work is not
        // counted.
        const double us = UsSince(start);
        Require(!answer.isNull(), "a message answered");
        if (reply)
            *reply = answer;
        return us;
    }
    // Round trips of `count` pings, in microseconds.
    std::vector<double> Pings(int count)
    {
        std::vector<double> us;
        for (int i = 0; i < count; ++i)
            us.push_back(RoundTrip(PingText));
        return us;
    }

private:
    int m_fd = -1;
    FrameReader m_reader;
};

// The reference: a plain TCP server of the same framing that sends each message back, one
// thread per connection like the server, in a process of its own like the server (forked
// before any other thread or process starts), on the server's CPUs.
class EchoServer
{
public:
    explicit EchoServer(const Pinning& pinning)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        // getsockname below replaces port 0 in the address by the one really chosen, which becomes
        // Port(). The socket listens before the fork, so a client can connect even if the child
        // has not reached accept yet.
        socklen_t size = sizeof address;
        Require(m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(m_fd, SOMAXCONN) == 0 &&
                    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0,
                "the echo server listens");
        m_port = ntohs(address.sin_port);
        // Remembered before the fork for the test in the child: if the parent ended before prctl
        // took effect, no death signal would come, and the changed parent id is the only sign of
        // it.
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        Require(m_pid >= 0, "the echo server started");
        if (m_pid == 0) {
            if (pinning.on)
                ::sched_setaffinity(0, sizeof pinning.server, &pinning.server);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            // The child stays in this loop and leaves through _exit, so it does not return into
            // Run and does not run the parent's destructors or exit handlers.
            for (;;) {
                const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0)
                    ::_exit(0);
                // The descriptor is captured by value, since `peer` changes with the next
                // connection. The thread closes it when its client is gone.
                std::thread([peer] { Serve(peer); }).detach();
            }
        }
        ::close(m_fd);
    }
    // Killing the process ends all its connection threads at once, so they need no stop signal of
    // their own; waitpid then removes the dead child from the process table.
    ~EchoServer()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    quint16 Port() const { return m_port; }

private:
    static void Serve(int peer)
    {
        NoDelay(peer);
        FrameReader reader;
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::recv(peer, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            reader.buffer.append(chunk, got);
            QByteArray body;
            while (reader.Take(body)) {
                // The body is taken out and framed anew instead of sending the raw bytes back, so
                // the reference includes the work of parsing and building a frame.
                const QByteArray frame = Frame(body);
                if (::send(peer, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size())
                    break;
            }
        }
        ::close(peer);
    }

    int m_fd = -1;
    quint16 m_port = 0;
    pid_t m_pid = -1;
};

// Many clients logging in at once over non-blocking sockets, each read to "EPRJLIST".
struct LoginStorm
{
    int refused = 0;      // connects that failed
    int slowConnects = 0; // connects that took more than 0.5 s
    double maxConnectUs = 0;
    double wallMs = 0;
    int loggedIn = 0;

    // The connections stay open in `keep` when given.
    void Run(quint16 port, int count, const QByteArray& login, std::vector<int>* keep = nullptr)
    {
        // A client is connecting (polled for writing), then connected (polled for reading), then
        // done and no longer polled.
        struct Client
        {
            int fd = -1;
            Clock::time_point started;
            bool connected = false, done = false;
            FrameReader reader;
        };
        // Sized once and never changed: `owners` below holds pointers into it.
        std::vector<Client> clients(static_cast<size_t>(count));
        const sockaddr_in address = Loopback(port);
        const auto start = Clock::now();
        for (Client& c : clients) {
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            Require(c.fd >= 0, "a socket for each client (raise ulimit -n)");
            NoDelay(c.fd);
            c.started = Clock::now();
            // A non-blocking connect normally reports EINPROGRESS and finishes later; any other
            // error is a refusal at once.
            if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                errno != EINPROGRESS) {
                ++refused;
                c.done = true;
            }
        }
        const QByteArray hello = Frame("LOGIN " + login) + Frame("PASSW " + Password);
        const QDeadlineTimer deadline(10 * IoWaitMs);
        // `open` counts the clients not yet done. It starts from this storm's refusals, so
        // `refused` must be 0 on entry and each storm needs a new object.
        for (int open = count - refused; open > 0 && !deadline.hasExpired() && g_stopSignal == 0;) {
            std::vector<pollfd> polls;
            std::vector<Client*> owners;
            for (Client& c : clients) {
                if (c.done)
                    continue;
                // The list is built anew each round, because finished clients drop out and
                // connected ones change from writing to reading.
                polls.push_back({c.fd, short(c.connected ? POLLIN : POLLOUT), 0});
                owners.push_back(&c);
            }
            // Waits a second at most, so that the deadline and a stop signal are looked at even
            // when no socket moves.
            if (::poll(polls.data(), polls.size(), 1000) <= 0)
                continue;
            for (size_t i = 0; i < polls.size(); ++i) {
                Client& c = *owners[i];
                if (polls[i].revents == 0)
                    continue;
                if (!c.connected) {
                    // A socket becomes writable when its connect fails as well as when it
                    // succeeds; SO_ERROR tells which.
                    int error = 0;
                    socklen_t size = sizeof error;
                    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    const double us = UsSince(c.started);
                    maxConnectUs = std::max(maxConnectUs, us);
                    if (us > 500000)
                        ++slowConnects;
                    // Both login frames go out in one send, and one that is not taken whole counts
                    // as a refusal, because nothing here would send the rest.
                    if (error != 0 ||
                        ::send(c.fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) != hello.size()) {
                        ++refused;
                        c.done = true;
                        --open;
                        continue;
                    }
                    c.connected = true;
                    continue;
                }
                char chunk[65536];
                const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
                // A connection that ends before EPRJLIST is done but not logged in, so it shows as
                // a gap between loggedIn and the number of clients.
                if (got <= 0) {
                    c.done = true;
                    --open;
                    continue;
                }
                c.reader.buffer.append(chunk, got);
                QByteArray body;
                // One read can bring many frames. The loop stops at the end of the list, which
                // also keeps a client from being counted twice.
                while (!c.done && c.reader.Take(body)) {
                    if (body == "EPRJLIST") {
                        c.done = true;
                        ++loggedIn;
                        --open;
                    }
                }
            }
        }
        // Counts from before the first socket was made until the last client finished, or until
        // the loop gave up.
        wallMs = UsSince(start) / 1000;
        for (Client& c : clients) {
            // Descriptors handed over belong to the caller, who has to close them; those of
            // clients that failed are among them.
            if (keep && c.fd >= 0)
                keep->push_back(c.fd);
            else if (c.fd >= 0)
                ::close(c.fd);
        }
    }
};

struct Row
{
    QString figure, measured, reference, ratio, goal;
    // Without meaning when `judged` is false: the table then prints "-" in its place.
    bool met = true;
    bool judged = true; // false: a figure without a goal of its own
};

// Rows wait here until the run is complete, so a run that fails a check prints no partial table.
std::vector<Row> g_rows;

void AddRow(const QString& figure, const QString& measured, const QString& reference, double ratio, const QString& goal,
            bool met, bool judged = true)
{
    // A ratio of 0 means that there is nothing to compare and is printed as "-".
    g_rows.push_back({figure, measured, reference, ratio > 0 ? QString::asprintf("%.2fx", ratio) : QStringLiteral("-"),
                      goal, met, judged});
    // Progress goes to stderr, which leaves stdout to the table.
    std::fprintf(stderr, "  measured: %s\n", qPrintable(figure));
}

QString Us(double us)
{
    // Changes the unit at 10 ms: 9999 prints as "9999 us", 12345 as "12.3 ms".
    return us >= 10000 ? QString::asprintf("%.1f ms", us / 1000) : QString::asprintf("%.0f us", us);
}

QString MiB(qint64 kib)
{
    return QString::asprintf("%.0f MiB", double(kib) / 1024);
}

// Waits (bounded) until `pid` is back at `idle` threads and descriptors; the figures then.
ProcessFigures WaitForIdle(pid_t pid, const ProcessFigures& idle, double& waitedMs)
{
    const auto start = Clock::now();
    ProcessFigures now = ReadProcessFigures(pid);
    // After the time limit the last figures are returned although they are still above idle, so
    // the caller has to compare them itself.
    for (const QDeadlineTimer deadline(IoWaitMs); !deadline.hasExpired() && g_stopSignal == 0;
         now = ReadProcessFigures(pid)) {
        if (now.threads <= idle.threads && now.descriptors <= idle.descriptors)
            break;
        // A poll on no descriptor is a 10 ms sleep that a stop signal cuts short.
        pollfd none = {-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    waitedMs = UsSince(start) / 1000;
    return now;
}

QString OpenDescriptors(pid_t pid)
{
    QString lines;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    // The links of sockets and pipes point to no real file; QDir lists such broken links only with
    // the System flag.
    for (const QString& fd : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        lines += fd + " -> " + QFile::symLinkTarget(folder + '/' + fd) + '\n';
    return lines;
}

// The project lines of the settings file: 1023 names, the first one of no commands at all.
QByteArray Settings(const QByteArray& cheap, const QByteArray& costly)
{
    // Builds the file as text. The two users share one password and differ in their verifier, so
    // the gap between their login times is the cost of the hash.
    QByteArray ini = "WriteLog=0\nClientBuild=7\nClientUrl=http://example.invalid/ryx\n[Projects]\n";
    for (int id = 1; id <= ProjectCount; ++id) {
        const QByteArray n = ' ' + QByteArray::number(id) + '=';
        ini += "Id" + n + QByteArray::number(id) + "\nName" + n +
               (id == 1 ? QByteArray("Noop") : "Project" + QByteArray::number(id)) + "\n";
    }
    ini += "[Users]\nId 1=1\nLogin 1=cheap\nPassword 1=" + cheap + "\nName 1=Cheap Verifier\n";
    ini += "Id 2=2\nLogin 2=costly\nPassword 2=" + costly + "\nName 2=Costly Verifier\n[Rights]\n";
    // Both users may build all projects: 2 x 1023 = 2046 lines such as "2-17=1", user first.
    for (int user = 1; user <= 2; ++user)
        for (int id = 1; id <= ProjectCount; ++id)
            ini += QByteArray::number(user) + '-' + QByteArray::number(id) + "=1\n";
    return ini;
}

// `ssh 127.0.0.1 true` against an sshd of our own on a free loopback port, with a key made
// for the run. Empty when it ran; else why the row is left out.
QString SshTimes(std::vector<double>& ms, const Pinning& pinning)
{
    ryx::benchrows::LoopbackSsh ssh;
    QString why = ssh.Start(pinning.on ? &pinning.server : nullptr);
    for (int i = 0; i < 7 && why.isEmpty(); ++i) {
        QByteArray output;
        QString error;
        const double runMs = ssh.Run(QStringLiteral("true"), output, &error);
        if (runMs < 0)
            why = QStringLiteral("ssh failed: ") + error;
        else
            ms.push_back(runMs);
    }
    return why;
}

void PrintTable(int cores, const Pinning& pinning)
{
    std::printf("\nryx-bench: %d cores, %d Argon2id checks at once; %s\n\n", cores, ryx::ServerConfig::HashesAtOnce(),
                qPrintable(pinning.text));
    std::printf("| figure | measured | reference | ratio | goal | met |\n|---|---|---|---|---|---|\n");
    // A missed goal shows as NO here but does not change the exit code: main returns 0 whenever
    // the run itself completes.
    for (const Row& r : g_rows)
        std::printf("| %s | %s | %s | %s | %s | %s |\n", qPrintable(r.figure), qPrintable(r.measured),
                    qPrintable(r.reference), qPrintable(r.ratio), qPrintable(r.goal),
                    !r.judged ? "-" : (r.met ? "yes" : "NO"));
}

struct Options
{
    QString serverBin = QStringLiteral(RYX_SERVER_BIN);
    QString clientBin = QStringLiteral(RYX_CLIENT_BIN);
};

// -1 to run; else the exit code (usage asked for, or arguments that do not fit).
int ParseOptions(const QStringList& arguments, Options& options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The real RyxServer --headless under load, each figure beside a reference measured in the "
                       "same run (bench/README.md)."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("The RyxServer to measure (default %1).").arg(options.serverBin),
                                    QStringLiteral("PATH"));
    const QCommandLineOption client(
        QStringLiteral("client"),
        QStringLiteral("The RyxClient of the no-op build (default %1).").arg(options.clientBin),
        QStringLiteral("PATH"));
    parser.addOptions({server, client});
    parser.addPositionalArgument(QStringLiteral("RyxServer"), QStringLiteral("The same as --server."),
                                 QStringLiteral("[RyxServer"));
    parser.addPositionalArgument(QStringLiteral("RyxClient"), QStringLiteral("The same as --client."),
                                 QStringLiteral("[RyxClient]]"));
    // Bad arguments give exit code 2, apart from the 1 of a failed check.
    const auto refuse = [&](const QString& why) {
        std::fprintf(stderr, "ryx-bench: %s\n\n%s", qPrintable(why), qPrintable(parser.helpText()));
        return 2;
    };
    // parse() reports errors back, while process() would print and end the program by itself.
    if (!parser.parse(arguments))
        return refuse(parser.errorText());
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        std::printf("%s", qPrintable(parser.helpText()));
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 2)
        return refuse(QStringLiteral("at most two programs: RyxServer and RyxClient"));
    // A first positional program is the server, so it clashes with --server; only a second one
    // clashes with --client. `--client X RyxServer` is therefore accepted, `--server X Y` is not.
    if ((parser.isSet(server) && !positional.isEmpty()) || (parser.isSet(client) && positional.size() > 1))
        return refuse(QStringLiteral("a program given both by option and by position"));
    options.serverBin = parser.isSet(server) ? parser.value(server) : positional.value(0, options.serverBin);
    options.clientBin = parser.isSet(client) ? parser.value(client) : positional.value(1, options.clientBin);
    // Checked before anything is started, so a wrong path costs no half-finished run.
    for (const QString& program : {options.serverBin, options.clientBin}) {
        const QFileInfo file(program);
        if (!file.isFile() || !file.isExecutable())
            return refuse(QStringLiteral("not a program: %1").arg(program));
    }
    return -1;
}

// The whole run. A failed check throws, and the destructors on the way out end the echo server,
// the server and every other process started here, and remove the temporary folders.
void Run(const Options& options, const Pinning& pinning)
{
    const int cores = int(std::thread::hardware_concurrency());
    Require(RaiseOpenFileLimit(4096) >= 2200, "2200 open descriptors (ulimit -n)");
    // This thread is the clients'; every process and thread started from here on inherits it.
    Require(!pinning.on || ::sched_setaffinity(0, sizeof pinning.client, &pinning.client) == 0, "the clients' CPUs");
    std::fprintf(stderr, "ryx-bench: %s\n", qPrintable(pinning.text));
    EchoServer echo(pinning);

    ServerProcess server(options.serverBin);
    Require(server.Ready(), "the server copied into a temporary folder");
    ServerSide(server.Process(), pinning);
    QByteArray clientFile(10 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(10);
    for (char& c : clientFile)
        c = char(random.bounded(256));
    Require(WriteFile(server.Path("RyxClient"), clientFile), "the 10 MiB client file");
    std::fprintf(stderr, "ryx-bench: starting %s\n", qPrintable(options.serverBin));
    Require(server.WriteSettings(Settings(CheapVerifier(Password), ryx::ServerConfig::HashPassword(Password))),
            "the settings file");
    // Nobody reads the server's output while the bench drives it: a pipe would fill.
    server.SendOutputTo(server.Path("output.txt"));
    Require(server.Start(), "the server listens");
    const pid_t pid = server.Pid();
    const quint16 port = server.Port();
    const ProcessFigures idle = ReadProcessFigures(pid);

    // Ping against echo, one of each in turn on this thread (which goes first changes too), so
    // that both meet the same CPUs and the same moments of the machine's load.
    Wire echoClient;
    auto pinger = std::make_unique<Wire>();
    Require(echoClient.Connect(echo.Port()) && pinger->LogIn(port, "cheap"), "the two ping clients");
    std::vector<double> echoUs, pingUs;
    const auto alternate = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (i % 2 == 0)
                echoUs.push_back(echoClient.RoundTrip(PingText));
            pingUs.push_back(pinger->RoundTrip(PingText));
            if (i % 2 == 1)
                echoUs.push_back(echoClient.RoundTrip(PingText));
        }
    };
    alternate(500);
    echoUs.clear();
    pingUs.clear();
    alternate(5000);
    const double echoMedian = Median(echoUs), pingMedian = Median(pingUs);
    AddRow("ping round trip, median", Us(pingMedian), "echo " + Us(echoMedian), bench::Ratio(pingMedian, echoMedian),
           "<= 2x echo", pingMedian <= 2 * echoMedian);
    AddRow("ping round trip, p99", Us(Percentile(pingUs, 0.99)), "echo " + Us(Percentile(echoUs, 0.99)),
           bench::Ratio(Percentile(pingUs, 0.99), Percentile(echoUs, 0.99)), "<= 2x echo",
           Percentile(pingUs, 0.99) <= 2 * Percentile(echoUs, 0.99));

    // "PASSW" to "EPRJLIST" of 1023 projects.
    for (const char* login : {"cheap", "costly"}) {
        std::vector<double> us;
        for (int i = 0; i < 15; ++i) {
            Wire client;
            Require(client.Connect(port) && client.Send(QByteArray("LOGIN ") + login) && client.Next() == "WPASS !",
                    "a login asked for its password");
            const auto start = Clock::now();
            Require(client.Send("PASSW " + Password) && client.Until("EPRJLIST"), "the project list");
            us.push_back(UsSince(start));
        }
        const bool hashed = QByteArray(login) == "costly";
        const double median = Median(us);
        AddRow(
            QStringLiteral("\"PASSW\" to \"EPRJLIST\", 1023 projects, hash %1").arg(hashed ? "included" : "excluded"),
            Us(median), "ping " + Us(pingMedian), bench::Ratio(median, pingMedian),
            hashed ? QStringLiteral("- (the hash is the cost)") : QStringLiteral("<= 50 pings"),
            median <= 50 * pingMedian, !hashed);
    }

    // 10 MiB download, one "UPDP-OK" per chunk as the client sends them. After each of its round
    // trips the echo server sends back the message just received, on the same thread: the
    // reference is as many round trips of the same sizes, taken at the same moments.
    {
        Wire client;
        Require(client.LogIn(port, "cheap"), "the downloading client");
        double downloadUs = 0, referenceUs = 0;
        qint64 chunks = 0, trips = 0;
        QByteArray message;
        for (QByteArray request = "UPDREADY"; message != "UPDEND"; request = "UPDP-OK") {
            downloadUs += client.RoundTrip(request, &message);
            Require(message == "UPDEND" || message.startsWith("UPDP "), "a chunk");
            QByteArray echoed;
            referenceUs += echoClient.RoundTrip(message, &echoed);
            Require(echoed == message, "the chunk echoed");
            ++trips;
            chunks += message != "UPDEND";
        }
        AddRow(QStringLiteral("10 MiB client download, %1 chunks").arg(chunks),
               QString::asprintf("%.2f s", downloadUs / 1e6),
               QString::asprintf("%lld echo round trips = %.2f s", trips, referenceUs / 1e6),
               bench::Ratio(downloadUs, referenceUs), "<= 1.25x the echo round trips",
               downloadUs <= 1.25 * referenceUs);
    }

    for (const bench::DownloadRow& r :
         bench::DownloadRows(port, "cheap", Password, options.serverBin, options.clientBin))
        AddRow(r.figure, r.measured, r.reference, r.ratio, r.goal, r.met, r.judged);

    // No-op build with the console client against ssh 127.0.0.1 true.
    {
        QTemporaryDir clientDir;
        Require(clientDir.isValid() && CopyProgram(options.clientBin, clientDir.filePath("RyxClient")),
                "the client copied");
        std::vector<double> ms;
        for (int i = 0; i < 7; ++i) {
            QProcess client;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("RYX_PASSWORD"), QString::fromLatin1(Password));
            client.setProcessEnvironment(environment);
            const auto start = Clock::now();
            client.start(clientDir.filePath("RyxClient"), {"--console", "--server", "127.0.0.1", "--port",
                                                           QString::number(port), "--user", "cheap", "Noop"});
            Require(client.waitForFinished(IoWaitMs) && client.exitCode() == 0, "the no-op build succeeds");
            ms.push_back(UsSince(start) / 1000);
        }
        std::vector<double> sshMs;
        const QString why = SshTimes(sshMs, pinning);
        if (why.isEmpty())
            AddRow("no-op build, RyxClient --console start to exit", QString::asprintf("%.0f ms", Median(ms)),
                   QString::asprintf("ssh 127.0.0.1 true %.0f ms", Median(sshMs)),
                   bench::Ratio(Median(ms), Median(sshMs)), "<= 0.1x ssh", Median(ms) <= 0.1 * Median(sshMs));
        else
            AddRow("no-op build, RyxClient --console start to exit", QString::asprintf("%.0f ms", Median(ms)),
                   "ssh row left out: " + why, 0, "<= 0.1x ssh", false, false);
    }

    // 50-login storms while another client pings.
    {
        const std::vector<double> idleUs = pinger->Pings(2000);
        const double idleP99 = Percentile(idleUs, 0.99);
        std::vector<double> stormP99s;
        for (int storm = 0; storm < 5; ++storm) {
            std::atomic<bool> stormOn{true};
            bool pingsFailed = false;
            std::vector<double> during;
            std::thread pings([&] {
                try {
                    while (stormOn.load())
                        for (double us : pinger->Pings(10))
                            during.push_back(us);
                } catch (const bench::CheckFailed&) {
                    pingsFailed = true;
                }
            });
            LoginStorm logins;
            {
                // A failed check of the storm goes up to main past a thread that is joined.
                const auto joinPings = qScopeGuard([&] {
                    stormOn = false;
                    pings.join();
                });
                logins.Run(port, 50, "costly");
            }
            Require(!pingsFailed, "the pings during the storm");
            Require(logins.loggedIn == 50, "every login of the storm");
            stormP99s.push_back(Percentile(during, 0.99));
        }
        const double median = Median(stormP99s);
        AddRow("ping p99 during 50 simultaneous logins (median of 5 storms)", Us(median), "idle p99 " + Us(idleP99),
               bench::Ratio(median, idleP99), "<= 5x", median <= 5 * idleP99);
        double worst = *std::max_element(stormP99s.begin(), stormP99s.end());
        AddRow("ping p99 during 50 simultaneous logins (worst of 5 storms)", Us(worst), "idle p99 " + Us(idleP99),
               bench::Ratio(worst, idleP99), "<= 5x, every run", worst <= 5 * idleP99);
    }

    // 1000 logged-in clients.
    {
        std::vector<int> kept;
        LoginStorm logins;
        logins.Run(port, 1000, "costly", &kept);
        const ProcessFigures steady = ReadProcessFigures(pid);
        Wire another;
        Require(another.LogIn(port, "cheap"), "one more client");
        const std::vector<double> us = another.Pings(2000);
        const qint64 hashesKiB = qint64(ryx::ServerConfig::HashesAtOnce()) * 19 * 1024;
        AddRow("1000 clients logging in at once: logged in", QString::number(logins.loggedIn),
               QString::asprintf("%.1f s for all", logins.wallMs / 1000), 0, "1000", logins.loggedIn == 1000);
        AddRow("connects refused or delayed > 0.5 s while 1000 clients log in",
               QString::number(logins.refused + logins.slowConnects),
               QString::asprintf("slowest connect %s", qPrintable(Us(logins.maxConnectUs))), 0, "none",
               logins.refused + logins.slowConnects == 0);
        AddRow("1000 logged-in clients: RSS steady", MiB(steady.rssKiB), "idle " + MiB(idle.rssKiB), 0, "<= 256 MiB",
               steady.rssKiB <= 256 * 1024);
        AddRow(
            "1000 logged-in clients: RSS peak during the logins (VmHWM)", MiB(steady.peakKiB),
            QString::asprintf("%d hashes at once = %s", ryx::ServerConfig::HashesAtOnce(), qPrintable(MiB(hashesKiB))),
            0, "<= 256 MiB + the hashes", steady.peakKiB <= 256 * 1024 + hashesKiB);
        AddRow("1000 logged-in clients: threads", QString::number(steady.threads),
               "idle " + QString::number(idle.threads), 0, "one per connection",
               steady.threads <= idle.threads + 1001 + 1, true);
        AddRow("1000 logged-in clients: p99 ping of one more client", Us(Percentile(us, 0.99)),
               "idle p99 " + Us(Percentile(pingUs, 0.99)), bench::Ratio(Percentile(us, 0.99), Percentile(pingUs, 0.99)),
               "-", true, false);
        for (int fd : kept)
            ::close(fd);
    }

    // 1000-connection churn, from a server with no client at all.
    {
        pinger.reset();
        double settleMs = 0;
        const ProcessFigures before = WaitForIdle(pid, idle, settleMs);
        for (int round = 0; round < 3; ++round) {
            ConnectionCrowd crowd;
            Require(crowd.Open(port, 1000), "1000 connections");
            crowd.CloseAll();
        }
        double waitedMs = 0;
        const ProcessFigures after = WaitForIdle(pid, idle, waitedMs);
        if (after.descriptors > idle.descriptors)
            std::fprintf(stderr, "descriptors still open:\n%s", qPrintable(OpenDescriptors(pid)));
        AddRow("3 x 1000 connections opened and closed: threads, descriptors after",
               QString::asprintf("%d threads, %d descriptors", after.threads, after.descriptors),
               QString::asprintf("idle %d, %d", idle.threads, idle.descriptors), 0, "back to idle",
               after.threads <= idle.threads && after.descriptors <= idle.descriptors);
        AddRow(
            "3 x 1000 connections opened and closed: RSS after", MiB(after.rssKiB),
            QString::asprintf("before the churn %s; back to idle in %.0f ms", qPrintable(MiB(before.rssKiB)), waitedMs),
            0, "-", true, false);
    }

    bench::MeasureBuildsAmongProcesses(options.serverBin, [](auto&&... row) { AddRow(row...); });
    Require(server.Stop(), "the server closes in order");
    for (const bench::StartRow& r :
         bench::ConfigStartRows(options.serverBin, [&](QProcess& p) { ServerSide(p, pinning); }))
        AddRow(r.figure, r.measured, r.reference, r.ratio, r.goal, r.met);
    ryx::benchrows::MeasureOutputGitAndMemory(
        options.serverBin, options.clientBin, pinning.on ? &pinning.server : nullptr,
        [](const ryx::benchrows::SpeedRow& r) {
            AddRow(r.figure, r.measured, r.reference, r.ratio, r.goal, r.met, r.judged);
        });
    PrintTable(cores, pinning);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    // Any code from 0 up ends the program here; -1 means go on.
    if (const int code = ParseOptions(app.arguments(), options); code >= 0)
        return code;
    CatchStopSignals();
    try {
        // The CPUs are chosen before Run narrows this thread to those of the clients; afterwards
        // the allowed set would be too small to divide.
        Run(options, ChoosePinning());
    } catch (const bench::CheckFailed& failed) {
        if (g_stopSignal != 0) {
            std::fprintf(stderr, "ryx-bench: stopped by signal %d\n", int(g_stopSignal));
            // The shell's convention for an end by signal: SIGINT is 2 and gives 130, SIGTERM is
            // 15 and gives 143.
            return 128 + int(g_stopSignal);
        }
        std::fprintf(stderr, "check failed: %s\n", failed.what);
        return 1;
    }
    return 0;
}
