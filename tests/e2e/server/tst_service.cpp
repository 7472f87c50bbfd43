// The real RyxServer --headless as systemd runs it: the notify socket played by the test
// (READY at listen, RELOADING and READY at SIGHUP, STATUS as clients and builds come and go,
// WATCHDOG, STOPPING at SIGTERM), the priorities of its event lines on the journal's stream, and
// ListenAddress.

#include "support/cheapverifier.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/serverprocess.h"
#include "support/toolskip.h"

#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <cctype>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ryx::test;

namespace {

// Upper bound in milliseconds, not a delay: a wait ends as soon as its event comes, so the full
// time passes only in a failing run.
constexpr int WaitMs = 20000;
const QByteArray Password = "anna pw";

// One datagram as received. An empty text stands for a watchdog ping, or for nothing having come
// in time.
struct Notice
{
    QByteArray text;
    // Taken from the credentials the socket delivers, not from the text; stays 0 when a datagram
    // carried none.
    pid_t sender = 0;
};

// The service manager's end: a datagram socket that learns each sender's pid.
class NotifySocket
{
public:
    ~NotifySocket()
    {
        // The descriptor is open after a successful socket() even when a later step of Bind
        // failed, so it is closed here in both cases.
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool Bind(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // A name that fills sun_path is refused as well as a longer one: the zeroed rest of the
        // array has to keep at least one byte to end the name.
        if (size_t(name.size()) >= sizeof address.sun_path)
            return false;
        std::copy(name.begin(), name.end(), address.sun_path);
        // Datagrams keep their boundaries, so one recvmsg yields one whole message. Close-on-exec
        // keeps the server started later from inheriting the test's end.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // SO_PASSCRED is set before the bind, because from the bind on a message may arrive, and
        // each must come with its sender's pid. The chain stops at the first step that fails.
        return m_fd >= 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
               ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    // The next message that is not "WATCHDOG=1" (those are counted), or an empty one after `ms`;
    // first the ones WaitForWatchdogs passed over.
    Notice Take(int ms = WaitMs)
    {
        // Held messages arrived before anything still in the socket, so handing them out first
        // keeps the order of arrival.
        if (!m_held.isEmpty())
            return m_held.takeFirst();
        // One deadline covers the whole call. Were the time given anew to each message, pings
        // arriving steadily would keep a Take with nothing else to find from ending.
        const QDeadlineTimer deadline(ms);
        Notice notice;
        // A ping makes Receive return true with an empty text, so the loop reads on; it ends
        // without a notice only when Receive fails.
        while (Receive(deadline, &notice))
            if (!notice.text.isEmpty())
                return notice;
        return {};
    }

    // Waits until `count` watchdog pings have come; the other messages are kept for Take.
    bool WaitForWatchdogs(int count, int ms = WaitMs)
    {
        Notice notice;
        // The count runs since the socket was bound, not since this call: pings that Take read
        // past are included, and the wait may be over at once.
        for (const QDeadlineTimer deadline(ms); m_nWatchdogs < count;) {
            if (!Receive(deadline, &notice))
                return false;
            if (!notice.text.isEmpty())
                m_held.append(notice);
        }
        return true;
    }

    // The set has exactly one element when all pings so far came from the same process.
    const QSet<pid_t>& WatchdogSenders() const { return m_watchdogSenders; }

private:
    // One message before `deadline`: a ping is counted and leaves `notice` empty.
    bool Receive(const QDeadlineTimer& deadline, Notice* notice)
    {
        struct pollfd ready = {m_fd, POLLIN, 0};
        // 0 means the deadline passed, -1 an error; both count as no message. An expired deadline
        // gives 0 ms, with which poll still reports a datagram already queued, so Take(0) sees
        // what has arrived.
        if (::poll(&ready, 1, int(deadline.remainingTime())) <= 0)
            return false;
        char buffer[4096];
        // The CMSG macros read this buffer as cmsghdr structures, and a plain char array has no
        // such alignment. CMSG_SPACE adds the header and padding to the size of one ucred.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
        struct iovec part = {buffer, sizeof buffer};
        struct msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(m_fd, &message, MSG_CMSG_CLOEXEC);
        if (size < 0)
            return false;
        *notice = {QByteArray(buffer, size), 0};
        // Control data is a list of records; only the credentials are of interest and other kinds
        // are passed over.
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                notice->sender = reinterpret_cast<const struct ucred*>(CMSG_DATA(c))->pid;
        // The whole text must match. Clearing it is how the callers tell a ping from a message
        // they should return or keep; the sender has been noted by then.
        if (notice->text == "WATCHDOG=1") {
            ++m_nWatchdogs;
            m_watchdogSenders.insert(notice->sender);
            notice->text.clear();
        }
        return true;
    }

    int m_fd = -1;
    int m_nWatchdogs = 0;
    QSet<pid_t> m_watchdogSenders;
    // In order of arrival: WaitForWatchdogs appends at the end, Take removes from the front.
    QList<Notice> m_held;
};

// Gated waits at a FIFO until let go; Failing fails its compile.
QByteArray Settings(const ServerProcess& s)
{
    const QByteArray work = QFile::encodeName(s.Path("work"));
    // Opening a FIFO for reading blocks until a writer opens it, which is what holds Gated. A key
    // in [Rights] joins the Ids of user and project: 100-10 lets anna build Gated, 100-20 Failing.
    return "[Projects]\nId 1=10\nName 1=Gated\nOutPath 1=" + work + "\nCompileCmd 1=sh -c \"read line < " +
           QFile::encodeName(s.Path("gate.fifo")) + "\"\nId 2=20\nName 2=Failing\nOutPath 2=" + work +
           "\nCompileCmd 2=sh -c \"exit 3\"\n[Users]\nId 1=100\nLogin 1=anna\nPassword 1=" + CheapVerifier(Password) +
           "\nName 1=Anna\n[Rights]\n100-10=1\n100-20=1\n";
}

// Builds on the test's own environment; a name given in `variables` replaces an inherited one.
QProcessEnvironment EnvironmentWith(const QList<std::pair<QString, QString>>& variables)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The test may itself run under systemd. Its values of these would otherwise reach the server
    // and change what a case expects, such as prefixes on the output.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"})
        environment.remove(QLatin1String(name));
    for (const auto& [name, value] : variables)
        environment.insert(name, value);
    return environment;
}

// "DEVICE:INODE" of a file, as systemd gives its stream to a service.
QString StreamId(const QString& path)
{
    // The file has to exist already, or the id comes back empty. Both numbers are written in
    // decimal: device 2049 and inode 77 give "2049:77".
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return QStringLiteral("%1:%2").arg(qulonglong(status.st_dev)).arg(qulonglong(status.st_ino));
}

// The line of `output` that holds `text`, whole.
QByteArray LineWith(const QByteArray& output, const QByteArray& text)
{
    // Only the first occurrence counts, so `text` has to be distinctive enough to find the
    // intended line.
    const qsizetype at = output.indexOf(text);
    if (at < 0)
        return {};
    // Without an earlier line break lastIndexOf gives -1, and the start becomes 0. In "a\nbad x\n"
    // the text "x" is at 6, the break before it at 1, the one after at 7: the result is the 5
    // bytes from 2, "bad x".
    const qsizetype start = output.lastIndexOf('\n', at) + 1;
    const qsizetype end = output.indexOf('\n', at);
    return output.mid(start, end < 0 ? -1 : end - start);
}

// `line` starts with `prefix` and then the event's time ("19.12.2026 00:30:00 - ...").
bool StartsWith(const QByteArray& line, const QByteArray& prefix)
{
    // The digit matters most with an empty prefix, which any line starts with: "<6>19..." then
    // fails because '<' is no digit. The size is checked before the index, and uchar keeps
    // isdigit's argument from being negative.
    return line.startsWith(prefix) && line.size() > prefix.size() && std::isdigit(uchar(line[prefix.size()]));
}

// True once the connection is established, false when it is refused or not made in time. The
// socket is destroyed on return, which ends the connection.
bool Connects(const QHostAddress& address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    return socket.waitForConnected(WaitMs);
}

} // namespace

// Each case gets a fresh server from init, prepared but not started: the cases differ in settings,
// environment and output, which have to be in place before the start.
class TestService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void notifySequence();
    void journalPriorities_data();
    void journalPriorities();
    void listenAddress_data();
    void listenAddress();
    void badListenAddressRefusesTheFile();

private:
    std::unique_ptr<ServerProcess> m_server;
};

void TestService::init()
{
    m_server = std::make_unique<ServerProcess>(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(m_server->Ready());
    QVERIFY(QDir().mkpath(m_server->Path("work")));
}

void TestService::cleanup()
{
    // Reached with a running server when a case failed half-way or, like listenAddress, does not
    // stop it itself.
    if (m_server && m_server->Running())
        m_server->Kill();
    m_server.reset();
}

// Each Take expects the very next message apart from pings, so a status too many fails the case
// just as a missing one does.
void TestService::notifySequence()
{
    QVERIFY(m_server->WriteSettings(Settings(*m_server)));
    Gate gate(m_server->Path("gate.fifo"));
    QVERIFY(gate.Make());
    NotifySocket notify;
    QVERIFY(notify.Bind(m_server->Path("notify")));
    // As systemd starts it: WATCHDOG_PID names the server itself (the shell execs it, keeping its pid).
    QProcess& process = m_server->Process();
    // 200000 microseconds are a watchdog time of 200 ms; the pings are expected at half of it.
    process.setProcessEnvironment(
        EnvironmentWith({{"NOTIFY_SOCKET", m_server->Path("notify")}, {"WATCHDOG_USEC", "200000"}}));
    process.setProgram("/bin/sh");
    // The first argument after the script becomes its $0, here the server's path. The shell sets
    // WATCHDOG_PID because the pid is not known before the process exists.
    process.setArguments({"-c", "WATCHDOG_PID=$$ exec \"$0\" --headless", m_server->Path("RyxServer")});
    QVERIFY(m_server->Start(false));
    const pid_t pid = m_server->Pid();

    Notice ready = notify.Take();
    QCOMPARE(ready.text, QByteArray("READY=1\nSTATUS=0 builds running, 0 clients"));
    QCOMPARE(ready.sender, pid);
    // Ready means listening: a connection is taken at once.
    FramedClient client;
    QVERIFY(client.LogIn(m_server->Port(), "anna", Password));
    QCOMPARE(notify.Take().text, QByteArray("STATUS=0 builds running, 1 client"));

    client.Send("BUILD Gated");
    QCOMPARE(client.Next(), QByteArray("BUILDSTART Gated"));
    // This status is stable: the command waits at the FIFO until the gate is opened below.
    QCOMPARE(notify.Take().text, QByteArray("STATUS=1 build running, 1 client"));
    QVERIFY(gate.Open());
    QVERIFY(client.Until("BUILDEND").endsWith("BUILDEND"));
    QCOMPARE(notify.Take().text, QByteArray("STATUS=0 builds running, 1 client"));

    QCOMPARE(::kill(pid, SIGHUP), 0);
    const Notice reloading = notify.Take();
    QVERIFY2(reloading.text.startsWith("RELOADING=1\nMONOTONIC_USEC="), reloading.text.constData());
    // The last '=' stands before the time. toLongLong gives 0 for text that is not a number, so
    // the comparison rejects that too.
    QVERIFY(reloading.text.mid(reloading.text.lastIndexOf('=') + 1).toLongLong() > 0);
    QCOMPARE(notify.Take().text, QByteArray("READY=1\nSTATUS=0 builds running, 1 client"));

    // 100 ms apart: a few of them come soon, all from the server.
    QVERIFY(notify.WaitForWatchdogs(3));
    QCOMPARE(notify.WatchdogSenders(), QSet<pid_t>{pid});

    QCOMPARE(::kill(pid, SIGTERM), 0);
    const Notice stopping = notify.Take();
    // WaitForWatchdogs kept whatever else came meanwhile, and Take returns that first; a stray
    // status after the reload would show up here.
    QCOMPARE(stopping.text, QByteArray("STOPPING=1"));
    QCOMPARE(stopping.sender, pid);
    // Waited for before the last Take: a process that has ended sends nothing more, so looking
    // once without waiting is enough.
    QVERIFY(process.waitForFinished(WaitMs));
    QCOMPARE(process.exitCode(), 0);
    // No status after the stop, though the client's connection ended in it.
    Notice after = notify.Take(0);
    QVERIFY2(after.text.isEmpty(), after.text.constData());
}

void TestService::journalPriorities_data()
{
    QTest::addColumn<bool>("journal");
    QTest::newRow("output is the journal's stream") << true;
    QTest::newRow("journal stream names another file") << false;
}

// Causes one event of each priority: a refused login for the warning, a failed build for the
// error, the start and a login for the information.
void TestService::journalPriorities()
{
    QFETCH(bool, journal);
    QVERIFY(m_server->WriteSettings(Settings(*m_server)));
    const QString output = m_server->Path("output.txt");
    const QString other = m_server->Path("other.txt");
    // Both files are made before StreamId looks up their inodes; as two files existing together
    // they have different ones.
    QVERIFY(WriteFile(output, {}) && WriteFile(other, {}));
    m_server->SendOutputTo(output);
    m_server->Process().setProcessEnvironment(
        EnvironmentWith({{"JOURNAL_STREAM", StreamId(journal ? output : other)}}));
    QVERIFY2(m_server->Start(), m_server->Output().constData());

    FramedClient refused;
    QVERIFY(refused.Connect(m_server->Port()));
    refused.Send("LOGIN anna");
    refused.Send("PASSW wrong");
    QVERIFY(m_server->WaitForOutput("Bad login/password from 127.0.0.1"));
    FramedClient client;
    QVERIFY(client.LogIn(m_server->Port(), "anna", Password));
    client.Send("BUILD Failing");
    QVERIFY(client.Until("BUILDEND").endsWith("BUILDEND"));
    QVERIFY(m_server->WaitForOutput("Failing Build cmd failed"));
    QVERIFY(m_server->Stop());

    // Read after the stop, when the server has no more lines to add.
    const QByteArray text = m_server->Output();
    const QByteArray info = journal ? "<6>" : "";
    const QByteArray warning = journal ? "<4>" : "";
    const QByteArray error = journal ? "<3>" : "";
    QVERIFY2(StartsWith(LineWith(text, "Server started Listening, Port: "), info), text.constData());
    QVERIFY2(StartsWith(LineWith(text, "Bad login/password from 127.0.0.1"), warning), text.constData());
    QVERIFY2(StartsWith(LineWith(text, "Failing Build cmd failed"), error), text.constData());
    QVERIFY2(StartsWith(LineWith(text, "anna - user authorized"), info), text.constData());
}

void TestService::listenAddress_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain port") << false;
    QTest::newRow("TLS port") << true;
}

void TestService::listenAddress()
{
    QFETCH(bool, tls);
    const QHostAddress bound(QStringLiteral("127.0.0.2"));
    QTcpSocket probe;
    // Binding needs no server and fails if the address is not configured here, which is the case
    // on systems that set up only 127.0.0.1.
    if (!probe.bind(bound))
        QSKIP("127.0.0.2 is not an address of this machine");
    probe.close();
    QByteArray keys = "ListenAddress=127.0.0.2\n";
    // The port the connections below try: the server's plain one, replaced by a free one in the
    // TLS row.
    quint16 port = m_server->Port();
    if (tls) {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            RYX_SKIP_MISSING_TOOL("openssl, to make the server's certificate");
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", m_server->Path("key.pem"), "-out", m_server->Path("cert.pem"), "-days",
                                  "2", "-subj", "/CN=localhost"});
        QVERIFY(openssl.waitForFinished(WaitMs));
        QVERIFY2(openssl.exitCode() == 0, openssl.readAll().constData());
        port = FreePort();
        QVERIFY(port != 0);
        keys += "TlsPort=" + QByteArray::number(port) + "\nTlsCertificate=cert.pem\nTlsKey=key.pem\n";
    }
    QVERIFY(m_server->WriteSettings(keys));
    QVERIFY2(m_server->Start(), m_server->Output().constData());
    const QByteArray said = (tls ? "Server started Listening with TLS, Port: " : "Server started Listening, Port: ") +
                            QByteArray::number(port) + ", address 127.0.0.2";
    QVERIFY2(m_server->WaitForOutput(said), m_server->Output().constData());
    QVERIFY(Connects(bound, port));
    QVERIFY(!Connects(QHostAddress::LocalHost, port));
}

void TestService::badListenAddressRefusesTheFile()
{
    QVERIFY(m_server->WriteSettings("ListenAddress=build-host\n"));
    QVERIFY(m_server->Start(false));
    // The process must end by itself: a host name is not looked up, and the server does not go on
    // with some other address.
    QVERIFY(m_server->Process().waitForFinished(WaitMs));
    QCOMPARE(m_server->Process().exitCode(), 78);
    QVERIFY2(m_server->Output().contains("ListenAddress=build-host is not an IP address"),
             m_server->Output().constData());
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
