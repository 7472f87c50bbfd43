#pragma once
// A link with a long wire, on loopback: every connection to Port() is passed on to the target
// port, each piece of data held for the one-way delay in each direction and the bytes of each
// direction sent at most at the link's rate (a piece waits for the pieces before it to be on the
// wire, then for the delay). Runs on a thread of its own, so that the test or benchmark that
// owns it may block; the destructor stops it and closes every connection.

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace ryx::test {

class DelayRelay
{
public:
    // Sees every piece the target sends towards the client before it is held: `data` (`size`
    // bytes) starts at byte `offset` of that connection's stream, and may be changed in place.
    using Tamper = std::function<void(char* data, qint64 size, qint64 offset)>;

    // An office link: 10 ms each way (a 20 ms round trip), 10 MB/s.
    static constexpr std::chrono::microseconds OfficeDelay{10000};
    static constexpr double OfficeBytesPerSecond = 10e6;

    DelayRelay(quint16 targetPort, std::chrono::microseconds delay = OfficeDelay,
               double bytesPerSecond = OfficeBytesPerSecond, Tamper tamper = {});
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // 0 when the relay could not listen.
    quint16 Port() const { return m_nPort; }
    // Connections accepted so far.
    int Connections() const { return m_nConnections.load(); }

private:
    void Run();

    quint16 m_nTarget;
    std::chrono::microseconds m_delay;
    double m_nBytesPerSecond;
    Tamper m_tamper;
    int m_listenFd = -1;
    int m_wakeFd[2] = {-1, -1};
    quint16 m_nPort = 0;
    std::atomic<int> m_nConnections{0};
    std::thread m_thread;
};

} // namespace ryx::test
