#pragma once
// A blocking framed connection to a loopback port, for the benchmarks that time the server's
// answers on a plain socket: only the server's own sending shows.

#include "support/frames.h"

#include <QByteArray>
#include <QtEndian>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

class BlockingLink
{
public:
    BlockingLink() = default;
    BlockingLink(const BlockingLink&) = delete;
    BlockingLink& operator=(const BlockingLink&) = delete;
    ~BlockingLink()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Connects to 127.0.0.1:`port` with TCP_NODELAY.
    bool Connect(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const int on = 1;
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }
    bool Send(const QByteArray& text)
    {
        const QByteArray frame = ryx::test::Frame(text);
        return m_fd >= 0 && ::send(m_fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) == frame.size();
    }
    // The next message, taken off by its offset (no copy of what follows it); null when the connection ends or nothing
    // comes for `waitMs`.
    QByteArray Next(int waitMs = 60000)
    {
        for (;;) {
            const qsizetype left = m_buffer.size() - m_at;
            if (left >= 4) {
                const qint32 length = qFromBigEndian<qint32>(m_buffer.constData() + m_at);
                if (length >= 0 && left >= 4 + qsizetype(length)) {
                    const QByteArray body = m_buffer.mid(m_at + 4, length);
                    m_at += 4 + length;
                    return body;
                }
            }
            m_buffer.remove(0, m_at);
            m_at = 0;
            pollfd one = {m_fd, POLLIN, 0};
            char chunk[65536];
            const ssize_t got = ::poll(&one, 1, waitMs) == 1 ? ::recv(m_fd, chunk, sizeof chunk, 0) : -1;
            if (got <= 0)
                return {};
            m_buffer.append(chunk, got);
        }
    }

private:
    int m_fd = -1;
    QByteArray m_buffer;
    qsizetype m_at = 0;
};

} // namespace bench
