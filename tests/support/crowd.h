#pragma once
// Many raw loopback connections kept open at once, for floods, churn and the benchmarks: opened
// with non-blocking connects all at once (a burst, as a whole team's clients at 9:00).

#include <QByteArray>
#include <QDeadlineTimer>

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ryx::test {

// A set of raw connections kept open at once, for the floods and the churn.
class ConnectionCrowd
{
public:
    static constexpr int kWaitMs = 20000;

    ~ConnectionCrowd() { CloseAll(); }

    // Opens `count` connections at once (non-blocking connects), then waits for all of them.
    bool Open(quint16 port, int count)
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            m_fds.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
                return false;
        }
        // Every connect is complete (or has failed) once its socket is writable.
        const QDeadlineTimer deadline(kWaitMs);
        for (int fd : m_fds) {
            pollfd one = {fd, POLLOUT, 0};
            if (::poll(&one, 1, int(qMax<qint64>(1, deadline.remainingTime()))) != 1)
                return false;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return false;
        }
        return true;
    }

    // Sends `bytes` on every connection.
    bool SendAll(const QByteArray& bytes)
    {
        for (int fd : m_fds) {
            // Small enough for an empty socket buffer: written whole at once.
            if (::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
                return false;
        }
        return true;
    }

    void CloseAll()
    {
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

    int Size() const { return int(m_fds.size()); }
    const std::vector<int>& Descriptors() const { return m_fds; }

private:
    std::vector<int> m_fds;
};

} // namespace ryx::test
