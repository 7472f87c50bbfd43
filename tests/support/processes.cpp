#include "support/processes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ryx::test {

QByteArray MakeServerCertificate(const QString& keyPath, const QString& certificatePath, int waitMs, QByteArray* why)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", keyPath, "-out", certificatePath, "-days", "2", "-subj", "/CN=localhost",
                              "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (!openssl.waitForFinished(waitMs) || openssl.exitCode() != 0) {
        *why = openssl.readAll();
        return {};
    }
    openssl.start("openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", certificatePath});
    if (!openssl.waitForFinished(waitMs) || openssl.exitCode() != 0) {
        *why = openssl.readAll();
        return {};
    }
    const QByteArray line = openssl.readAll().trimmed();
    return line.mid(line.indexOf('=') + 1);
}

// Binding port 0 and letting go leaves a window in which a test running in parallel is given
// the same port by the system. So a port is handed out only together with an exclusive lock on
// <temp>/ryx-test-ports-<uid>/<port>: a second process that draws the same port fails to lock
// it and draws again. The lock is held by an open descriptor until the process ends (however
// it ends, so no stale reservation outlives a crashed test); programs the test starts do not
// inherit it.
bool ReservePort(quint16 port)
{
    static std::mutex mutex;
    static std::vector<int> held;
    std::lock_guard lock(mutex);

    const QString folder = QDir::tempPath() + QStringLiteral("/ryx-test-ports-%1").arg(::getuid());
    if (port == 0 || !QDir().mkpath(folder))
        return false;
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QString::number(port));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // flock belongs to the open file, so this process's own earlier ports are refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

quint16 FreePort()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, 0))
            return 0;
        if (ReservePort(probe.serverPort()))
            return probe.serverPort();
    }
    return 0;
}

bool WaitForOutput(QProcess& process, QByteArray& output, const QByteArray& text, int ms)
{
    const QDeadlineTimer deadline(ms);
    for (;;) {
        output += process.readAllStandardOutput();
        if (output.contains(text))
            return true;
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

// A program built with ThreadSanitizer runs an asynchronous signal's handler only at its next
// intercepted call: a signal that lands just before the main thread blocks in its event loop's
// poll can stay held until something else wakes that poll, so the close signal the program waits
// for never reaches it. One that lands while the thread waits in poll interrupts it and runs at
// once. So the signal is repeated while the program runs; a second close signal while it ends
// does nothing more (the server ends once).
bool EndWithSignal(QProcess& process, int signo, int ms)
{
    constexpr int RepeatMs = 500;
    const QDeadlineTimer deadline(ms);
    while (process.state() != QProcess::NotRunning) {
        if (process.state() == QProcess::Running)
            ::kill(pid_t(process.processId()), signo);
        if (deadline.hasExpired())
            return false;
        process.waitForFinished(int(qBound(qint64(1), deadline.remainingTime(), qint64(RepeatMs))));
    }
    return true;
}

Gate::Gate(const QString& path) : m_path(QFile::encodeName(path)) {}

bool Gate::Make()
{
    return ::mkfifo(m_path.constData(), 0600) == 0;
}

bool Gate::Open()
{
    m_fd = ::open(m_path.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    return m_fd >= 0 && ::write(m_fd, "go\n", 3) == 3;
}

bool Gate::Drained()
{
    int pending = 0;
    return m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &pending) == 0 && pending == 0;
}

void Gate::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool ProcessAlive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0 || close + 2 >= text.size())
        return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

QList<pid_t> ReadPids(const QString& path)
{
    QList<pid_t> pids;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            pids << pid_t(line.trimmed().toLongLong());
    return pids;
}

bool GroupAlive(pid_t pgid)
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (!numeric)
            continue;
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : text.mid(close + 2).split(' ');
        if (fields.size() >= 3 && fields[0] != "Z" && fields[0] != "X" && fields[2].toInt() == pgid && pid > 0)
            return true;
    }
    return false;
}

LooseGroup::LooseGroup(const QStringList& program)
{
    QList<QByteArray> words;
    for (const QString& word : program)
        words << word.toUtf8();
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (argv.size() < 2 || posix_spawnp(&m_leader, argv[0], nullptr, &attributes, argv.data(), environ) != 0)
        m_leader = 0;
    posix_spawnattr_destroy(&attributes);
}

LooseGroup::~LooseGroup()
{
    if (m_leader > 0)
        ::kill(-m_leader, SIGKILL);
    CollectLeader();
}

void LooseGroup::CollectLeader()
{
    if (m_leader > 0 && !m_bCollected)
        while (::waitpid(m_leader, nullptr, 0) < 0 && errno == EINTR) {
        }
    m_bCollected = true;
}

} // namespace ryx::test
