/*
 * Measures the client download on loopback, through a relay that acts as the office link, and with
 * the real client program, each beside a reference timed in the same run. Downloader speaks both
 * the windowed and the older dialogue on a blocking socket and has to log in before either.
 * OneStreamMs times the same number of bytes through a relay with no dialogue at all, which is the
 * yardstick for the office link rows. Each block of DownloadRows owns its connections, relays and
 * servers, so they are gone before the next block is timed. A failed check throws CheckFailed up
 * to the caller.
 */
#include "downloadrows.h"

#include "benchsupport.h"
#include "blockinglink.h"
#include "support/delayrelay.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/serverprocess.h"
#include "support/versionrecord.h"
#include "support/windowed.h"

#include "common/net/protocol.h"

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ryx::test;
namespace proto = ryx::proto;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
// The limit for one run of the client program; the downloaders wait by the default of
// BlockingLink::Next.
constexpr int WaitMs = 60000;
// The delay is one way and its count is in microseconds: for 10 ms, 2 * 10000 / 1000 gives 20 ms a
// round trip.
constexpr double RoundTripMs = 2.0 * double(DelayRelay::OfficeDelay.count()) / 1000.0;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns a connected descriptor that the caller has to close, or -1 with nothing left open.
int ConnectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int on = 1;
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A blocking framed connection: the downloading client, reduced to its wire.
class Downloader : public bench::BlockingLink
{
public:
    // The result of Connect is not kept: without a connection the first Send fails, and LogIn
    // returns false.
    explicit Downloader(quint16 port) { Connect(port); }
    // Sends both lines without waiting for an answer in between, then drops every message up to
    // EPRJLIST, so that a download's first Next() doesn't meet them. False also when the
    // connection ends or stays silent for the wait of Next().
    bool LogIn(const QByteArray& login, const QByteArray& password)
    {
        if (!Send("LOGIN " + login) || !Send("PASSW " + password))
            return false;
        for (QByteArray message = Next(); !message.isNull(); message = Next())
            if (message == "EPRJLIST")
                return true;
        return false;
    }

    // The windowed download as the client runs it: each chunk decoded, acknowledged every 64 KiB.
    // Milliseconds from the request to "UPDWEND"; the bytes in `size`.
    double Windowed(qint64* size)
    {
        const auto start = Clock::now();
        Check(Send(proto::GETCLIENTW), "the windowed download asked for");
        const QByteArray first = Next();
        Check(first.startsWith(proto::UPDWSTART), "UPDWSTART");
        // Both count decoded bytes from the start of the file: `written` is what has arrived,
        // `acked` the total last reported.
        qint64 written = 0, acked = 0;
        // A lost connection gives a null message, which is not UPDWEND: it enters the loop and
        // fails the check there, so the loop can't spin on it.
        for (QByteArray message = Next(); message != proto::UPDWEND; message = Next()) {
            Check(message.startsWith(proto::UPDW), "a windowed chunk");
            // The search for the space begins at index 5, past the start of the message; the
            // base64 is what follows that space. Decoding is strict, so a damaged chunk fails the
            // check instead of being counted short.
            const auto bytes = QByteArray::fromBase64Encoding(message.mid(message.indexOf(' ', 5) + 1),
                                                              QByteArray::AbortOnBase64DecodingErrors);
            Check(bool(bytes), "a chunk in base64");
            written += bytes.decoded.size();
            // An acknowledgement carries the running total, not the bytes since the last one:
            // after 65536, the next is due once `written` reaches 131072 or more.
            if (written - acked >= proto::WindowAckBytes) {
                acked = written;
                Check(Send("UPDWACK " + QByteArray::number(acked)), "an acknowledgement");
            }
        }
        // The clock stops at UPDWEND; the final acknowledgement below covers the rest that stayed
        // under the 64 KiB step and is not timed.
        const double ms = MsSince(start);
        Check(Send("UPDWACK " + QByteArray::number(written)), "the last acknowledgement");
        *size = written;
        return ms;
    }

    // The older dialogue for at most `chunks` chunks (0: all of them): milliseconds, and the chunks.
    double Older(qint64 chunks, qint64* done)
    {
        const auto start = Clock::now();
        qint64 count = 0;
        QByteArray message;
        // The first request is UPDREADY and each later one UPDP_OK, which confirms a chunk and
        // asks for the next, so every chunk costs a round trip. A limited run stops without
        // confirming its last chunk and leaves the download unfinished, so its connection is not
        // used again.
        for (QByteArray request = proto::UPDREADY; chunks == 0 || count < chunks; request = proto::UPDP_OK) {
            Check(Send(request), "a chunk asked for");
            message = Next();
            if (message == proto::UPDEND)
                break;
            Check(message.startsWith(proto::UPDP), "a chunk");
            ++count;
        }
        *done = count;
        return MsSince(start);
    }
};

// Milliseconds for `bytes` to pass through a relay of the office link in one stream, from the
// first byte sent to the last one read at the other end.
double OneStreamMs(qint64 bytes)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    // The port stays 0, so the kernel picks a free one at bind; getsockname writes it back into
    // `address` for the relay.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "the stream's sink listens");
    // The sink thread writes these two and this thread reads them only after join(), so they need
    // no lock.
    Clock::time_point last;
    qint64 received = 0;
    std::thread sink([&] {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char chunk[65536];
        // Ends when the sender's shutdown arrives as a read of 0 bytes; `last` then holds the time
        // of the final read that brought data.
        for (ssize_t got; peer >= 0 && (got = ::recv(peer, chunk, sizeof chunk, 0)) > 0;) {
            received += got;
            last = Clock::now();
        }
        if (peer >= 0)
            ::close(peer);
    });
    double ms = 0;
    {
        DelayRelay relay(ntohs(address.sin_port));
        const int fd = ConnectLoopback(relay.Port());
        const QByteArray block(64 * 1024, 'x');
        const auto start = Clock::now();
        // send may take less than it is offered, so the loop counts what was taken; min() trims
        // the last block to end exactly at `bytes`. 10 MiB is 160 full blocks.
        for (qint64 sent = 0; fd >= 0 && sent < bytes;) {
            const ssize_t n =
                ::send(fd, block.constData(), size_t(std::min<qint64>(block.size(), bytes - sent)), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        // Closes the sending side only. The sink sees the end of the stream through the relay, and
        // without that join() would wait forever.
        if (fd >= 0)
            ::shutdown(fd, SHUT_WR);
        sink.join();
        ms = std::chrono::duration<double, std::milli>(last - start).count();
        if (fd >= 0)
            ::close(fd);
    }
    ::close(listener);
    // Checked after the join and the closes: an exception that passed the joinable thread would
    // terminate the program, and one before the closes would leave descriptors open.
    Check(received == bytes, "the stream passed whole");
    return ms;
}

QString Seconds(double ms)
{
    return QString::asprintf("%.2f s", ms / 1000);
}

QString MiBText(qint64 bytes)
{
    return QString::asprintf("%.0f MiB", double(bytes) / (1024.0 * 1024.0));
}

// RyxClient --console --update against `port`: milliseconds to its end, the client copied afresh.
double UpdateRunMs(const QString& clientBin, quint16 port, const QByteArray& login, const QByteArray& password,
                   int expectedExit)
{
    // A folder for each run, so that what one update leaves beside the program can't change the
    // next run.
    QTemporaryDir folder;
    Check(folder.isValid() && CopyProgram(clientBin, folder.filePath("RyxClient")), "the client copied");
    QProcess client;
    // The password goes through the environment, not the argument list. setProcessEnvironment
    // replaces the whole environment, so the system's own is the base.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RYX_PASSWORD"), QString::fromLatin1(password));
    client.setProcessEnvironment(environment);
    // Started after the copy, so the time covers the program's launch, its dialogue and its exit.
    const auto start = Clock::now();
    client.start(folder.filePath("RyxClient"), {"--console", "--update", "--server", "127.0.0.1", "--port",
                                                QString::number(port), "--user", QString::fromLatin1(login)});
    Check(client.waitForFinished(WaitMs) && client.exitCode() == expectedExit, "the update run ends as it should");
    return MsSince(start);
}

double MedianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

std::vector<DownloadRow> DownloadRows(quint16 port, const QByteArray& login, const QByteArray& password,
                                      const QString& serverBin, const QString& clientBin)
{
    std::vector<DownloadRow> rows;
    // Timed once and used by both office link rows. At 10 MB/s the 10 MiB alone need about 1.05 s,
    // and five round trips of 20 ms add 0.1 s.
    const double tenStreamMs = OneStreamMs(10 * 1024 * 1024) + 5 * RoundTripMs;
    const QString tenReference =
        QStringLiteral("relay: 10 MiB in one stream + 5 round trips = %1").arg(Seconds(tenStreamMs));

    // Loopback: the windowed download beside the older dialogue, each the best of three.
    {
        Downloader older(port), windowed(port);
        Check(older.LogIn(login, password) && windowed.LogIn(login, password), "the downloading clients");
        qint64 chunks = 0, size = 0;
        std::vector<double> olderMs, windowedMs;
        // The two dialogues alternate, so a change in the machine's load falls on both. The file
        // is the same each time, so the last `size` and `chunks` hold for all runs.
        for (int i = 0; i < 3; ++i) {
            olderMs.push_back(older.Older(0, &chunks));
            windowedMs.push_back(windowed.Windowed(&size));
        }
        const double best = *std::min_element(windowedMs.begin(), windowedMs.end());
        const double olderBest = *std::min_element(olderMs.begin(), olderMs.end());
        rows.push_back({QStringLiteral("%1 client download, windowed, loopback").arg(MiBText(size)), Seconds(best),
                        QStringLiteral("older dialogue %1 (%2 chunks)").arg(Seconds(olderBest)).arg(chunks),
                        Ratio(best, olderBest), QStringLiteral("<= 0.1x the older dialogue"), best <= 0.1 * olderBest});
    }

    // Through the office link: windowed in full; the older dialogue for 200 chunks, projected.
    {
        DelayRelay relay(port);
        // A connection each, because the limited older run breaks off in the middle of its
        // download.
        Downloader windowed(relay.Port()), older(relay.Port());
        Check(windowed.LogIn(login, password) && older.LogIn(login, password), "the clients through the relay");
        qint64 size = 0, chunks = 0;
        const double ms = windowed.Windowed(&size);
        rows.push_back({QStringLiteral("%1 client download, windowed, through the office link").arg(MiBText(size)),
                        Seconds(ms), tenReference, Ratio(ms, tenStreamMs), QStringLiteral("<= 1.5x the stream"),
                        ms <= 1.5 * tenStreamMs});
        const double part = older.Older(200, &chunks);
        // Scales the part's time by the file's size over the bytes the part carried: if 200 chunks
        // took 4 s and held a fortieth of the file, the whole is put at 160 s.
        const double projected = part * double(size) / double(chunks * proto::ChunkBytes);
        // The two closing values are `met` and `judged`: the row is there for comparison and has
        // no goal to meet.
        rows.push_back(
            {QStringLiteral("%1 client download, older dialogue, through the office link").arg(MiBText(size)),
             QStringLiteral("%1 projected (%2 chunks in %3)").arg(Seconds(projected)).arg(chunks).arg(Seconds(part)),
             tenReference, Ratio(projected, tenStreamMs), QStringLiteral("- (one chunk a round trip: why the window)"),
             false, false});
    }

    // The real programs: the --update run's time less the same run's time with nothing newer.
    {
        constexpr qint64 size = 4 * 1024 * 1024;
        const QByteArray record = ClientVersionRecord(99);
        const QByteArray settings = "WriteLog=0\nLoginFailLimit=0\n[Users]\nId 1=1\nLogin 1=" + login +
                                    "\nPassword 1=" + password + "\nName 1=Bench\nEnabled 1=1\n";
        ServerProcess offering(serverBin), upToDate(serverBin);
        Check(offering.Ready() && upToDate.Ready(), "the update servers copied");
        // The pattern is shortened by the record's length, so the file is exactly 4 MiB with the
        // record at its end. Only this server gets the file; otherwise the two are set up alike.
        Check(WriteFile(offering.Path("RyxClient"), Patterned(size - record.size()) + record), "the 4 MiB client");
        for (ServerProcess* server : {&offering, &upToDate}) {
            server->SendOutputTo(server->Path("output.txt"));
            Check(server->WriteSettings(settings) && server->Start(), "an update server listens");
        }
        // Both servers sit behind a relay, so the delay of connecting and logging in is in both
        // times and drops out of the difference.
        DelayRelay toOffering(offering.Port()), toUpToDate(upToDate.Port());
        std::vector<double> updated, nothing;
        for (int i = 0; i < 3; ++i) {
            nothing.push_back(UpdateRunMs(clientBin, toUpToDate.Port(), login, password, 0));
            updated.push_back(UpdateRunMs(clientBin, toOffering.Port(), login, password, 0));
        }
        // What the two runs share, such as the program's launch and its log-in, cancels out: 1.9 s
        // less 1.2 s leaves 0.7 s for the download.
        const double download = MedianOf(updated) - MedianOf(nothing);
        // A stream of this size, not the 10 MiB one: about 0.42 s at 10 MB/s, plus 0.1 s of round
        // trips.
        const double streamMs = OneStreamMs(size) + 5 * RoundTripMs;
        rows.push_back({QStringLiteral("RyxClient --update of 4 MiB through the office link, download part"),
                        QStringLiteral("%1 (%2 less %3 up to date)")
                            .arg(Seconds(download), Seconds(MedianOf(updated)), Seconds(MedianOf(nothing))),
                        QStringLiteral("relay: 4 MiB in one stream + 5 round trips = %1").arg(Seconds(streamMs)),
                        Ratio(download, streamMs), QStringLiteral("<= 1.5x the stream"), download <= 1.5 * streamMs});
    }
    return rows;
}

} // namespace bench
