/*
 * Forwards loopback TCP connections to a target port while imitating a slower line, with a fixed
 * delay and a limited rate. One thread does all the relaying in a poll loop. Bytes read from one
 * socket are queued as pieces with a due time and written to the other socket once that time has
 * come. Each connection has two such queues, one for each direction, and bytes coming from the
 * target can be altered on the way. An end of stream is passed on only after the queue before it
 * is empty. The destructor wakes the thread through a pipe and joins it before closing the
 * descriptors they share.
 */
#include "support/delayrelay.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ryx::test {

namespace {

using Clock = std::chrono::steady_clock;

// A piece is at most this long: a larger read would go on the wire as one burst.
constexpr size_t PieceBytes = 16 * 1024;

// One thread serves all connections, so a read or send that blocked on one would stall the others.
// The existing descriptor flags are kept.
void NonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Without TCP_NODELAY the kernel may hold small writes back, adding a delay beyond the one
    // asked for.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct Piece
{
    std::vector<char> bytes;
    // Bytes of this piece already written. A partial send resumes from here.
    size_t sent = 0;
    Clock::time_point due;
};

// One direction of a connection: what was read from `from` and waits to be written to `to`.
struct Direction
{
    int from = -1, to = -1;
    std::deque<Piece> pieces;
    Clock::time_point wireFree; // when the pieces read so far are all on the wire
    qint64 offset = 0;          // bytes read so far
    bool ended = false;         // `from` reached its end
    bool shut = false;          // the end is passed on
    bool tampered = false;      // the target's direction
};

// Both directions use the same two sockets crosswise: up.from is down.to, the client, and up.to is
// down.from, the target.
struct Pair
{
    Direction up, down;
    // Only marks the pair. It is erased after the scan, because `watched` still points into it
    // until then.
    bool broken = false;
};

} // namespace

// Binds to port 0, so the system picks a free port, which getsockname then reports. If any step
// fails, the constructor returns without starting the thread.
DelayRelay::DelayRelay(quint16 targetPort, std::chrono::microseconds delay, double bytesPerSecond, Tamper tamper)
    : m_nTarget(targetPort), m_delay(delay), m_nBytesPerSecond(bytesPerSecond), m_tamper(std::move(tamper))
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(m_wakeFd, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
}

// The thread must be joined before the descriptors are closed, since it polls them until it ends.
// Pieces still queued at that point are dropped.
DelayRelay::~DelayRelay()
{
    if (m_thread.joinable()) {
        const char stop = 1;
        (void)!::write(m_wakeFd[1], &stop, 1);
        m_thread.join();
    }
    for (int fd : {m_listenFd, m_wakeFd[0], m_wakeFd[1]})
        if (fd >= 0)
            ::close(fd);
}

void DelayRelay::Run()
{
    // Held by pointer so that a Direction keeps its address when the vector grows or shrinks.
    std::vector<std::unique_ptr<Pair>> pairs;
    const auto transmission = std::chrono::duration<double>(1.0 / m_nBytesPerSecond);
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Rebuilt on each round: entry 0 is the wake pipe, entry 1 the listener, then two entries
        // for each direction, its source and its destination. `watched` gets the direction twice,
        // so fds[i] belongs to watched[i - 2].
        std::vector<pollfd> fds{{m_wakeFd[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        std::vector<Direction*> watched;
        Clock::time_point next = Clock::time_point::max();
        for (const auto& pair : pairs) {
            for (Direction* d : {&pair->up, &pair->down}) {
                const bool due = !d->pieces.empty() && d->pieces.front().due <= now;
                // The earliest piece still held back decides how long the poll may sleep. Pieces
                // already due wait for POLLOUT instead.
                if (!d->pieces.empty() && !due)
                    next = std::min(next, d->pieces.front().due);
                // An ended side is not watched: its hang-up would wake the loop for ever.
                fds.push_back({d->ended ? -1 : d->from, POLLIN, 0});
                watched.push_back(d);
                // With no events requested, poll still reports errors on the socket. Asking for
                // POLLOUT with nothing due would wake the loop continuously.
                fds.push_back({d->to, short(due ? POLLOUT : 0), 0});
                watched.push_back(d);
            }
        }
        timespec wait = {};
        timespec* timeout = nullptr;
        // With no piece waiting for its time, the timeout stays null and the poll sleeps until a
        // descriptor has something to report.
        if (next != Clock::time_point::max()) {
            const auto left = std::max<Clock::duration>(next - now, Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = time_t(ns / 1000000000);
            wait.tv_nsec = long(ns % 1000000000);
            timeout = &wait;
        }
        if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        // A pair added here has no entries in `fds` yet, so it is first served in the next round.
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client < 0 ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target = {};
            target.sin_family = AF_INET;
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(m_nTarget);
            // The connect is blocking: on loopback it is done or refused at once.
            if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                NonBlocking(client);
                NonBlocking(server);
                auto pair = std::make_unique<Pair>();
                pair->up.from = pair->down.to = client;
                pair->up.to = pair->down.from = server;
                pair->down.tampered = true;
                pairs.push_back(std::move(pair));
                ++m_nConnections;
            } else {
                for (int fd : {client, server})
                    if (fd >= 0)
                        ::close(fd);
            }
        }
        const Clock::time_point after = Clock::now();
        for (size_t i = 2; i < fds.size(); ++i) {
            Direction& d = *watched[i - 2];
            Pair* pair = nullptr;
            for (const auto& p : pairs)
                if (&p->up == &d || &p->down == &d)
                    pair = p.get();
            if (fds[i].fd == d.from && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                Piece piece;
                piece.bytes.resize(PieceBytes);
                const ssize_t n = ::read(d.from, piece.bytes.data(), PieceBytes);
                if (n > 0) {
                    piece.bytes.resize(size_t(n));
                    // Altered once, when read. The offset is that of the piece's first byte in the
                    // stream: after a first read of 16384 bytes, the second call gets 16384.
                    if (d.tampered && m_tamper)
                        m_tamper(piece.bytes.data(), n, d.offset);
                    d.offset += n;
                    // A piece starts on the wire when the one before has left it, or now if the
                    // wire is idle. At 1,000,000 bytes per second and 10 ms delay, two pieces of
                    // 16384 bytes read together leave the wire after 16.384 and 32.768 ms and fall
                    // due after 26.384 and 42.768 ms.
                    d.wireFree = std::max(d.wireFree, after) +
                                 std::chrono::duration_cast<Clock::duration>(transmission * double(n));
                    piece.due = d.wireFree + m_delay;
                    d.pieces.push_back(std::move(piece));
                } else if (n == 0) {
                    d.ended = true;
                } else if (errno != EAGAIN && errno != EINTR) {
                    pair->broken = true;
                }
            }
            if (fds[i].fd == d.to && (fds[i].revents & POLLOUT)) {
                // Sends in order whatever is due, until the queue has nothing ready or the socket
                // takes no more.
                while (!d.pieces.empty() && d.pieces.front().due <= after) {
                    Piece& piece = d.pieces.front();
                    const ssize_t n =
                        ::send(d.to, piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent, MSG_NOSIGNAL);
                    if (n < 0) {
                        // A full socket buffer or an interruption is no failure: the piece stays
                        // in front and is tried again in a later round.
                        if (errno != EAGAIN && errno != EINTR)
                            pair->broken = true;
                        break;
                    }
                    piece.sent += size_t(n);
                    if (piece.sent < piece.bytes.size())
                        break;
                    d.pieces.pop_front();
                }
            }
            // A peer gone entirely; a hang-up alone may still leave held pieces to deliver the other way.
            if (fds[i].fd == d.to && (fds[i].revents & POLLERR))
                pair->broken = true;
        }
        // An end goes on once everything before it is delivered; a pair ends when both have.
        for (auto it = pairs.begin(); it != pairs.end();) {
            Pair& pair = **it;
            for (Direction* d : {&pair.up, &pair.down}) {
                // Only the writing side is shut, so the opposite direction can go on delivering.
                // `shut` keeps this from being repeated.
                if (d->ended && d->pieces.empty() && !d->shut) {
                    ::shutdown(d->to, SHUT_WR);
                    d->shut = true;
                }
            }
            // The sockets in `up` are the same two as in `down`, so closing these closes the whole
            // pair, and each descriptor just once.
            if (pair.broken || (pair.up.shut && pair.down.shut)) {
                ::close(pair.up.from);
                ::close(pair.up.to);
                it = pairs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& pair : pairs) {
        ::close(pair->up.from);
        ::close(pair->up.to);
    }
}

} // namespace ryx::test
