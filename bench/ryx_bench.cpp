// The server's figures under load, each beside a reference measured in the same run: the real
// RyxServer --headless in a temporary program folder, driven over loopback by plain blocking
// and non-blocking sockets (TCP_NODELAY on every client socket, so that only the server's own
// sending shows).
//
//   ryx-bench [RyxServer [RyxClient]]

#include "benchsupport.h"
#include "support/cheapverifier.h"
#include "support/crowd.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/serverprocess.h"

#include "server/config/serverconfig.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ryx::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int IoWaitMs = 60000;
constexpr int ProjectCount = 1023;
const QByteArray Password = "bench secret";
const QByteArray PingText = "RYXPING";

double UsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

double Median(const std::vector<double>& values)
{
    return Percentile(values, 0.5);
}

void NoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in Loopback(quint16 port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Frames taken off a byte stream as they complete.
struct FrameReader
{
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
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // The next frame; null when the connection ends or nothing comes for a minute.
    QByteArray Next()
    {
        QByteArray body;
        while (!m_reader.Take(body)) {
            pollfd one = {m_fd, POLLIN, 0};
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
        for (QByteArray message = Next(); !message.isNull(); message = Next())
            if (message == last)
                return true;
        return false;
    }
    bool LogIn(quint16 port, const QByteArray& login)
    {
        return Connect(port) && Send("LOGIN " + login) && Send("PASSW " + Password) && Until("EPRJLIST");
    }
    // Round trips of `count` pings, in microseconds.
    std::vector<double> Pings(int count)
    {
        std::vector<double> us;
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            bench::Require(Send(PingText) && !Next().isNull(), "a ping answered");
            us.push_back(UsSince(start));
        }
        return us;
    }

private:
    int m_fd = -1;
    FrameReader m_reader;
};

// The reference: a plain TCP server of the same framing that sends each message back, one
// thread per connection like the server, in a process of its own like the server (forked
// before anything else runs, so the child holds no Qt state).
class EchoServer
{
public:
    EchoServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        bench::Require(m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(m_fd, SOMAXCONN) == 0 &&
                           ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0,
                       "the echo server listens");
        m_port = ntohs(address.sin_port);
        m_pid = ::fork();
        bench::Require(m_pid >= 0, "the echo server started");
        if (m_pid == 0) {
            for (;;) {
                const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0)
                    ::_exit(0);
                std::thread([peer] { Serve(peer); }).detach();
            }
        }
        ::close(m_fd);
    }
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
    int refused = 0;        // connects that failed
    int slowConnects = 0;   // connects that took more than 0.5 s
    double maxConnectUs = 0;
    double wallMs = 0;
    int loggedIn = 0;

    // The connections stay open in `keep` when given.
    void Run(quint16 port, int count, const QByteArray& login, std::vector<int>* keep = nullptr)
    {
        struct Client
        {
            int fd = -1;
            Clock::time_point started;
            bool connected = false, done = false;
            FrameReader reader;
        };
        std::vector<Client> clients(static_cast<size_t>(count));
        const sockaddr_in address = Loopback(port);
        const auto start = Clock::now();
        for (Client& c : clients) {
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            bench::Require(c.fd >= 0, "a socket for each client (raise ulimit -n)");
            NoDelay(c.fd);
            c.started = Clock::now();
            if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                errno != EINPROGRESS) {
                ++refused;
                c.done = true;
            }
        }
        const QByteArray hello = Frame("LOGIN " + login) + Frame("PASSW " + Password);
        const QDeadlineTimer deadline(10 * IoWaitMs);
        for (int open = count - refused; open > 0 && !deadline.hasExpired();) {
            std::vector<pollfd> polls;
            std::vector<Client*> owners;
            for (Client& c : clients) {
                if (c.done)
                    continue;
                polls.push_back({c.fd, short(c.connected ? POLLIN : POLLOUT), 0});
                owners.push_back(&c);
            }
            if (::poll(polls.data(), polls.size(), 1000) <= 0)
                continue;
            for (size_t i = 0; i < polls.size(); ++i) {
                Client& c = *owners[i];
                if (polls[i].revents == 0)
                    continue;
                if (!c.connected) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    const double us = UsSince(c.started);
                    maxConnectUs = std::max(maxConnectUs, us);
                    if (us > 500000)
                        ++slowConnects;
                    if (error != 0 || ::send(c.fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) != hello.size()) {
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
                if (got <= 0) {
                    c.done = true;
                    --open;
                    continue;
                }
                c.reader.buffer.append(chunk, got);
                QByteArray body;
                while (!c.done && c.reader.Take(body)) {
                    if (body == "EPRJLIST") {
                        c.done = true;
                        ++loggedIn;
                        --open;
                    }
                }
            }
        }
        wallMs = UsSince(start) / 1000;
        for (Client& c : clients) {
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
    bool met = true;
    bool judged = true; // false: a figure without a goal of its own
};

std::vector<Row> g_rows;

void AddRow(const QString& figure, const QString& measured, const QString& reference, double ratio, const QString& goal,
            bool met, bool judged = true)
{
    g_rows.push_back({figure, measured, reference, ratio > 0 ? QString::asprintf("%.2fx", ratio) : QStringLiteral("-"),
                      goal, met, judged});
    std::fprintf(stderr, "  measured: %s\n", qPrintable(figure));
}

QString Us(double us)
{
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
    for (const QDeadlineTimer deadline(IoWaitMs); !deadline.hasExpired(); now = ReadProcessFigures(pid)) {
        if (now.threads <= idle.threads && now.descriptors <= idle.descriptors)
            break;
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
    for (const QString& fd : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        lines += fd + " -> " + QFile::symLinkTarget(folder + '/' + fd) + '\n';
    return lines;
}

// The project lines of the settings file: 1023 names, the first one of no commands at all.
QByteArray Settings(const QByteArray& cheap, const QByteArray& costly)
{
    QByteArray ini = "WriteLog=0\nClientBuild=7\nClientUrl=http://example.invalid/ryx\n[Projects]\n";
    for (int id = 1; id <= ProjectCount; ++id) {
        const QByteArray n = ' ' + QByteArray::number(id) + '=';
        ini += "Id" + n + QByteArray::number(id) + "\nName" + n + (id == 1 ? QByteArray("Noop") : "Project" + QByteArray::number(id)) + "\n";
    }
    ini += "[Users]\nId 1=1\nLogin 1=cheap\nPassword 1=" + cheap + "\nName 1=Cheap Verifier\n";
    ini += "Id 2=2\nLogin 2=costly\nPassword 2=" + costly + "\nName 2=Costly Verifier\n[Rights]\n";
    for (int user = 1; user <= 2; ++user)
        for (int id = 1; id <= ProjectCount; ++id)
            ini += QByteArray::number(user) + '-' + QByteArray::number(id) + "=1\n";
    return ini;
}

// `ssh 127.0.0.1 true` against an sshd of our own on a free loopback port, with a key made
// for the run. Empty when it ran; else why the row is left out.
QString SshTimes(std::vector<double>& ms)
{
    const QString sshd = QStandardPaths::findExecutable(QStringLiteral("sshd"), {"/usr/sbin", "/usr/bin", "/sbin"});
    const QString ssh = QStandardPaths::findExecutable(QStringLiteral("ssh"));
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    if (sshd.isEmpty() || ssh.isEmpty() || keygen.isEmpty())
        return QStringLiteral("no sshd (Debian's openssh-server; scripts/bench installs it)");
    QTemporaryDir dir;
    const auto keyOf = [&](const QString& name) {
        QProcess p;
        p.start(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", dir.filePath(name)});
        return p.waitForFinished(IoWaitMs) && p.exitCode() == 0;
    };
    if (!dir.isValid() || !keyOf("host") || !keyOf("user") ||
        !QFile::copy(dir.filePath("user.pub"), dir.filePath("authorized_keys")))
        return QStringLiteral("ssh-keygen failed");
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // sshd insists on its privilege separation folder.
    QDir().mkpath(QStringLiteral("/run/sshd"));
    const quint16 port = FreePort();
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(sshd, {"-D", "-e", "-f", "/dev/null", "-p", QString::number(port), "-o", "ListenAddress=127.0.0.1", "-h",
                        dir.filePath("host"), "-o", "AuthorizedKeysFile=" + dir.filePath("authorized_keys"), "-o",
                        "StrictModes=no", "-o", "UsePAM=no", "-o", "PasswordAuthentication=no", "-o",
                        "PidFile=" + dir.filePath("sshd.pid"), "-o", "PermitRootLogin=prohibit-password"});
    QByteArray daemonOutput;
    if (!WaitForOutput(daemon, daemonOutput, "Server listening on 127.0.0.1", IoWaitMs))
        return QStringLiteral("sshd did not start: ") + QString::fromLocal8Bit(daemonOutput.trimmed());
    const QStringList args = {"-p", QString::number(port), "-i", dir.filePath("user"), "-o", "IdentitiesOnly=yes", "-o",
                              "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                              "-o", "LogLevel=ERROR", "127.0.0.1", "true"};
    QString why;
    for (int i = 0; i < 7 && why.isEmpty(); ++i) {
        QProcess run;
        const auto start = Clock::now();
        run.start(ssh, args);
        if (!run.waitForFinished(IoWaitMs) || run.exitCode() != 0)
            why = QStringLiteral("ssh failed: ") + QString::fromLocal8Bit(run.readAllStandardError().trimmed());
        else
            ms.push_back(UsSince(start) / 1000);
    }
    daemon.terminate();
    daemon.waitForFinished(IoWaitMs);
    return why;
}

void PrintTable(int cores)
{
    std::printf("\nryx-bench: %d cores, %d Argon2id checks at once\n\n", cores, ryx::ServerConfig::HashesAtOnce());
    std::printf("| figure | measured | reference | ratio | goal | met |\n|---|---|---|---|---|---|\n");
    for (const Row& r : g_rows)
        std::printf("| %s | %s | %s | %s | %s | %s |\n", qPrintable(r.figure), qPrintable(r.measured),
                    qPrintable(r.reference), qPrintable(r.ratio), qPrintable(r.goal),
                    !r.judged ? "-" : (r.met ? "yes" : "NO"));
}

} // namespace

int main(int argc, char** argv)
{
    EchoServer echo;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString serverBin = args.value(1, QStringLiteral(RYX_SERVER_BIN));
    const QString clientBin = args.value(2, QStringLiteral(RYX_CLIENT_BIN));
    const int cores = int(std::thread::hardware_concurrency());
    bench::Require(RaiseOpenFileLimit(4096) >= 2200, "2200 open descriptors (ulimit -n)");

    ServerProcess server(serverBin);
    bench::Require(server.Ready(), "the server copied into a temporary folder");
    QByteArray clientFile(10 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(10);
    for (char& c : clientFile)
        c = char(random.bounded(256));
    bench::Require(WriteFile(server.Path("RyxClient"), clientFile), "the 10 MiB client file");
    std::fprintf(stderr, "ryx-bench: starting %s\n", qPrintable(serverBin));
    bench::Require(server.WriteSettings(Settings(CheapVerifier(Password), ryx::ServerConfig::HashPassword(Password))),
                   "the settings file");
    // Nobody reads the server's output while the bench drives it: a pipe would fill.
    server.SendOutputTo(server.Path("output.txt"));
    bench::Require(server.Start(), "the server listens");
    const pid_t pid = server.Pid();
    const quint16 port = server.Port();
    const ProcessFigures idle = ReadProcessFigures(pid);

    // Ping against echo.
    Wire echoClient;
    auto pinger = std::make_unique<Wire>();
    bench::Require(echoClient.Connect(echo.Port()) && pinger->LogIn(port, "cheap"), "the two ping clients");
    echoClient.Pings(500);
    pinger->Pings(500);
    const std::vector<double> echoUs = echoClient.Pings(5000), pingUs = pinger->Pings(5000);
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
            bench::Require(client.Connect(port) && client.Send(QByteArray("LOGIN ") + login) &&
                               client.Next() == "WPASS !",
                           "a login asked for its password");
            const auto start = Clock::now();
            bench::Require(client.Send("PASSW " + Password) && client.Until("EPRJLIST"), "the project list");
            us.push_back(UsSince(start));
        }
        const bool hashed = QByteArray(login) == "costly";
        const double median = Median(us);
        AddRow(QStringLiteral("\"PASSW\" to \"EPRJLIST\", 1023 projects, hash %1").arg(hashed ? "included" : "excluded"),
               Us(median), "ping " + Us(pingMedian), bench::Ratio(median, pingMedian),
               hashed ? QStringLiteral("- (the hash is the cost)") : QStringLiteral("<= 50 pings"),
               median <= 50 * pingMedian, !hashed);
    }

    // 10 MiB download, one "UPDP-OK" per chunk as the client sends them.
    {
        Wire client;
        bench::Require(client.LogIn(port, "cheap"), "the downloading client");
        const auto start = Clock::now();
        bench::Require(client.Send("UPDREADY"), "UPDREADY");
        qint64 chunks = 0;
        for (QByteArray message = client.Next(); message != "UPDEND"; message = client.Next()) {
            bench::Require(message.startsWith("UPDP "), "a chunk");
            ++chunks;
            bench::Require(client.Send("UPDP-OK"), "UPDP-OK");
        }
        const double ms = UsSince(start) / 1000;
        const double bound = double(chunks) * pingMedian / 1000;
        AddRow("10 MiB client download", QString::asprintf("%.2f s", ms / 1000),
               QString::asprintf("%lld chunks x ping = %.2f s", chunks, bound / 1000), bench::Ratio(ms, bound),
               "<= 1.25x chunks x ping", ms <= 1.25 * bound);
    }

    // No-op build with the console client against ssh 127.0.0.1 true.
    {
        QTemporaryDir clientDir;
        bench::Require(clientDir.isValid() && CopyProgram(clientBin, clientDir.filePath("RyxClient")), "the client copied");
        std::vector<double> ms;
        for (int i = 0; i < 7; ++i) {
            QProcess client;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("RYX_PASSWORD"), QString::fromLatin1(Password));
            client.setProcessEnvironment(environment);
            const auto start = Clock::now();
            client.start(clientDir.filePath("RyxClient"),
                         {"--console", "--server", "127.0.0.1", "--port", QString::number(port), "--user", "cheap", "Noop"});
            bench::Require(client.waitForFinished(IoWaitMs) && client.exitCode() == 0, "the no-op build succeeds");
            ms.push_back(UsSince(start) / 1000);
        }
        std::vector<double> sshMs;
        const QString why = SshTimes(sshMs);
        if (why.isEmpty())
            AddRow("no-op build, RyxClient --console start to exit", QString::asprintf("%.0f ms", Median(ms)),
                   QString::asprintf("ssh 127.0.0.1 true %.0f ms", Median(sshMs)), bench::Ratio(Median(ms), Median(sshMs)),
                   "<= 0.1x ssh", Median(ms) <= 0.1 * Median(sshMs));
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
            std::vector<double> during;
            std::thread pings([&] {
                while (stormOn.load())
                    for (double us : pinger->Pings(10))
                        during.push_back(us);
            });
            LoginStorm logins;
            logins.Run(port, 50, "costly");
            stormOn = false;
            pings.join();
            bench::Require(logins.loggedIn == 50, "every login of the storm");
            stormP99s.push_back(Percentile(during, 0.99));
        }
        const double median = Median(stormP99s);
        AddRow("ping p99 during 50 simultaneous logins (median of 5 storms)", Us(median), "idle p99 " + Us(idleP99),
               bench::Ratio(median, idleP99), "<= 5x",
               median <= 5 * idleP99);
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
        bench::Require(another.LogIn(port, "cheap"), "one more client");
        const std::vector<double> us = another.Pings(2000);
        const qint64 hashesKiB = qint64(ryx::ServerConfig::HashesAtOnce()) * 19 * 1024;
        AddRow("1000 clients logging in at once: logged in", QString::number(logins.loggedIn),
               QString::asprintf("%.1f s for all", logins.wallMs / 1000), 0, "1000", logins.loggedIn == 1000);
        AddRow("connects refused or delayed > 0.5 s while 1000 clients log in",
               QString::number(logins.refused + logins.slowConnects), QString::asprintf("slowest connect %s", qPrintable(Us(logins.maxConnectUs))),
               0, "none", logins.refused + logins.slowConnects == 0);
        AddRow("1000 logged-in clients: RSS steady", MiB(steady.rssKiB), "idle " + MiB(idle.rssKiB), 0, "<= 256 MiB",
               steady.rssKiB <= 256 * 1024);
        AddRow("1000 logged-in clients: RSS peak during the logins (VmHWM)", MiB(steady.peakKiB),
               QString::asprintf("%d hashes at once = %s", ryx::ServerConfig::HashesAtOnce(), qPrintable(MiB(hashesKiB))), 0,
               "<= 256 MiB + the hashes", steady.peakKiB <= 256 * 1024 + hashesKiB);
        AddRow("1000 logged-in clients: threads", QString::number(steady.threads), "idle " + QString::number(idle.threads),
               0, "one per connection", steady.threads <= idle.threads + 1001 + 1, true);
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
            bench::Require(crowd.Open(port, 1000), "1000 connections");
            crowd.CloseAll();
        }
        double waitedMs = 0;
        const ProcessFigures after = WaitForIdle(pid, idle, waitedMs);
        if (after.descriptors > idle.descriptors)
            std::fprintf(stderr, "descriptors still open:\n%s", qPrintable(OpenDescriptors(pid)));
        AddRow("3 x 1000 connections opened and closed: threads, descriptors after",
               QString::asprintf("%d threads, %d descriptors", after.threads, after.descriptors),
               QString::asprintf("idle %d, %d", idle.threads, idle.descriptors), 0,
               "back to idle", after.threads <= idle.threads && after.descriptors <= idle.descriptors);
        AddRow("3 x 1000 connections opened and closed: RSS after", MiB(after.rssKiB),
               QString::asprintf("before the churn %s; back to idle in %.0f ms", qPrintable(MiB(before.rssKiB)), waitedMs), 0,
               "-", true, false);
    }

    bench::Require(server.Stop(), "the server closes in order");
    PrintTable(cores);
    return 0;
}
