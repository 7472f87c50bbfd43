#include "support/processes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ryx::test {

// Binding port 0 and letting go leaves a window in which a test running in parallel is given
// the same port by the system. So a port is handed out only together with an exclusive lock on
// <temp>/ryx-test-ports-<uid>/<port>: a second process that draws the same port fails to lock
// it and draws again. The lock is held by an open descriptor until the process ends (however
// it ends, so no stale reservation outlives a crashed test); programs the test starts do not
// inherit it.
quint16 FreePort()
{
    static std::mutex mutex;
    static std::vector<int> held;
    std::lock_guard lock(mutex);

    const QString folder = QDir::tempPath() + QStringLiteral("/ryx-test-ports-%1").arg(::getuid());
    if (!QDir().mkpath(folder))
        return 0;
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    for (int attempt = 0; attempt < 200; ++attempt) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, 0))
            return 0;
        const quint16 port = probe.serverPort();
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QString::number(port));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return 0;
        // flock belongs to the open file, so this process's own earlier ports are refused too.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held.push_back(fd);
            return port;
        }
        ::close(fd);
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

} // namespace ryx::test
