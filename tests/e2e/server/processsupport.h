#pragma once
// Pieces of the end-to-end tests that start real programs: free ports, fixture files, and a
// gate that holds a stand-in build command until the test lets it go.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// A port nobody listens on right now (bound to port 0, then let go).
inline quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, 0) ? probe.serverPort() : 0;
}

// Writes `content` to `path`, making its folders.
inline bool WriteFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// The bytes of `path`; empty when it cannot be read.
inline QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Copies a program to `to` (replacing what is there) and makes it runnable by its owner.
inline bool CopyProgram(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to) && QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Reads `process`'s standard output into `output` until it holds `text`; false when the process
// ends or `ms` pass first.
inline bool WaitForOutput(QProcess& process, QByteArray& output, const QByteArray& text, int ms)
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

// A FIFO that a build command such as sh -c "read line < gate" waits on.
class Gate
{
public:
    explicit Gate(const QString& path) : m_path(QFile::encodeName(path)) {}
    ~Gate() { Close(); }
    bool Make() { return ::mkfifo(m_path.constData(), 0600) == 0; }
    // O_RDWR never blocks on a FIFO; the line stays readable while this end is open.
    bool Open()
    {
        m_fd = ::open(m_path.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        return m_fd >= 0 && ::write(m_fd, "go\n", 3) == 3;
    }
    // True once a reader took the line.
    bool Drained()
    {
        int pending = 0;
        return m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &pending) == 0 && pending == 0;
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    QByteArray m_path;
    int m_fd = -1;
};
