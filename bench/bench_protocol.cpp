// The wire: "UPDP" chunk encoding and decoding (plain and escape mode) in bytes per second, and
// CConnectSoc frames per second over loopback, one thread sending and another receiving.
//
//   bench_protocol [frames [replies]]   (default 200000 frames per run; "replies": only the
//                                       request and reply round trips)

#include "benchsupport.h"

#include "common/net/connectsoc.h"
#include "common/net/protocol.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

using bench::Measure;
using bench::Require;
namespace proto = ryx::proto;

namespace {

// Measures the wire format in three parts that main runs in turn: the chunk codec in memory, a
// one-way stream of frames, and request and reply round trips. The network parts put each end of a
// connection on its own thread and touch the sockets through RunOn or queued calls, apart from the
// mode that sends from another thread on purpose. CountingSoc tells the main thread when the
// expected number of messages is in. The objects are deleted on their own threads before those
// threads are stopped.
constexpr int kCodecBytes = 1 << 20; // one data set; encoded chunk by chunk
constexpr int kCodecRounds = 16;     // passes over it per run
constexpr std::chrono::seconds kWaitLimit{120};

QByteArray RandomBytes()
{
    // The fixed seed gives the same bytes in each run of the program, which keeps figures
    // comparable.
    QRandomGenerator random(1);
    QByteArray data(kCodecBytes, Qt::Uninitialized);
    for (char& c : data)
        c = char(random.bounded(256));
    return data;
}

// What "UPDP" really carries: a program file (this one), repeated up to the size.
QByteArray ProgramBytes()
{
    QFile self(QCoreApplication::applicationFilePath());
    Require(self.open(QIODevice::ReadOnly), "read own program file");
    QByteArray data = self.read(kCodecBytes);
    // Each pass doubles the data or adds just what is left: 300 KiB become 600 KiB, then 424 KiB
    // more fill up the 1024.
    while (data.size() < kCodecBytes)
        data += data.left(kCodecBytes - data.size());
    return data;
}

// Bytes that escape mode passes through, half of them in its second (high) mode.
QByteArray PassThroughBytes()
{
    QRandomGenerator random(2);
    const int setSize = int(sizeof proto::PassThrough) - 1;
    QByteArray data(kCodecBytes, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) {
        const char c = proto::PassThrough[random.bounded(setSize)];
        // Blocks of 64 bytes alternate: 0 to 63 stay as drawn, 64 to 127 get the high bit added,
        // so 0x41 becomes 0xC1. Long blocks mean few changes of mode.
        data[i] = (i / 64) % 2 ? char(static_cast<unsigned char>(c) + 0x80) : c;
    }
    return data;
}

// For each data set and both modes this encodes all chunks into buffers kept in memory, then
// decodes those same buffers, so the decoder works on real encoder output.
void CodecFigures()
{
    struct DataSet
    {
        const char* name;
        QByteArray bytes;
    };
    const DataSet sets[] = {
        {"random bytes", RandomBytes()},
        {"program file", ProgramBytes()},
        {"pass-through text", PassThroughBytes()},
    };
    // One MiB passed 16 times: each run handles 16 MiB of raw bytes.
    const double mib = double(kCodecBytes) * kCodecRounds / (1024.0 * 1024.0);
    std::printf("Chunk codec, %d-byte chunks, %.0f MiB per run, median of 5 runs (MiB/s of raw bytes)\n",
                proto::ChunkBytes, mib);
    std::printf("  %-18s %-7s %10s %10s %12s\n", "data", "mode", "encode", "decode", "chars/byte");
    const int chunks = kCodecBytes / proto::ChunkBytes;
    for (const DataSet& set : sets) {
        double encodeRate[2] = {};
        for (const bool escape : {false, true}) {
            const auto* data = reinterpret_cast<const unsigned char*>(set.bytes.constData());
            // Two characters per byte and an end zero have room. The copies share one buffer until
            // data() first detaches each of them; that cost falls into the first of five runs and
            // hardly touches the median.
            std::vector<QByteArray> encoded(size_t(chunks), QByteArray(2 * proto::ChunkBytes + 1, '\0'));
            qint64 chars = 0;
            const bench::Timing encode = Measure(5, [&] {
                // Reset in each run, so that after Measure it holds the characters of one run and
                // not of five.
                chars = 0;
                for (int round = 0; round < kCodecRounds; ++round) {
                    for (int i = 0; i < chunks; ++i)
                        chars += proto::EncodeChunk(data + i * proto::ChunkBytes, proto::ChunkBytes,
                                                    encoded[size_t(i)].data(), escape);
                }
            });
            for (QByteArray& text : encoded)
                text.truncate(int(qstrlen(text.constData())));

            unsigned char out[proto::DecodeCapacity];
            bool same = true;
            const bench::Timing decode = Measure(5, [&] {
                for (int round = 0; round < kCodecRounds; ++round) {
                    for (int i = 0; i < chunks; ++i) {
                        const int n = proto::DecodeChunk(encoded[size_t(i)].constData(), out, sizeof out);
                        // The comparison is inside the timed part, so the decode figure includes a
                        // memcmp of each chunk.
                        same = same && n == proto::ChunkBytes &&
                               std::memcmp(out, data + i * proto::ChunkBytes, size_t(n)) == 0;
                    }
                }
            });
            Require(same, "decoding gives the bytes back");
            // The bool is the index: 0 for plain, 1 for escape. 16 MiB in 20 ms give 800 MiB/s.
            encodeRate[escape] = mib / (encode.medianMs / 1000.0);
            std::printf("  %-18s %-7s %10.1f %10.1f %12.2f\n", set.name, escape ? "escape" : "plain",
                        encodeRate[escape], mib / (decode.medianMs / 1000.0),
                        double(chars) / (double(kCodecBytes) * kCodecRounds));
        }
        std::printf("  %-18s escape encodes at %.2fx the speed of plain\n", "", encodeRate[1] / encodeRate[0]);
    }
}

// Counts the messages it is handed and wakes the waiting thread at the target.
class CountingSoc : public ryx::CConnectSoc
{
public:
    // Call it before anything is sent for the new run: it sets the count back to zero, and
    // messages counted earlier would be lost.
    void Expect(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nTarget = count;
        m_nReceived = 0;
    }
    bool WaitForAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before sleeping, so messages that all came before this call are
        // not missed. False means the time limit passed first.
        return m_done.wait_for(lock, kWaitLimit, [this] { return m_nReceived >= m_nTarget; });
    }

protected:
    void OnMessage(const char*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Equality wakes the waiter once, at the message that reaches the target, and not again
        // for each later one.
        if (++m_nReceived == m_nTarget)
            m_done.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_nTarget = 0;
    int m_nReceived = 0;
};

// Answers every message with `replies` frames, each handed to the connection by its own event,
// as a server emits a list or build lines one after another.
class AnsweringSoc : public ryx::CConnectSoc
{
public:
    // Atomic because the main thread sets it while OnMessage reads it on the connection's thread.
    std::atomic<int> replies{1};

protected:
    void OnMessage(const char*) override
    {
        for (int i = 0; i < replies; ++i) {
            // Queuing returns to the event loop between frames, so they are not sent in one go.
            // The text is a literal of 19 characters and is still there when the event runs.
            QMetaObject::invokeMethod(
                this, [this] { AsyncSendBuff("PRJNAME Project0123", 19); }, Qt::QueuedConnection);
        }
    }
};

// Keeps the bare descriptor and makes no QTcpSocket, so that the accepted connection can be
// attached on the thread that will own it.
class DescriptorServer : public QTcpServer
{
public:
    qintptr descriptor = -1;

protected:
    void incomingConnection(qintptr socketDescriptor) override { descriptor = socketDescriptor; }
};

// Runs `f` on the thread that owns `object` and waits for it.
template <class F> void RunOn(QObject* object, F&& f)
{
    // The calling thread sleeps until `f` is done, which makes captures by reference good. It must
    // not be the object's own thread, which would wait for itself, and that thread must run its
    // event loop.
    QMetaObject::invokeMethod(object, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

void FrameFigures(int frames)
{
    QThread sendThread;
    QThread receiveThread;
    sendThread.start();
    receiveThread.start();

    DescriptorServer listener;
    Require(listener.listen(QHostAddress::LocalHost, 0), "listen on loopback");

    auto* sender = new ryx::CConnectSoc;
    sender->moveToThread(&sendThread);
    std::mutex mutex;
    std::condition_variable cv;
    bool connected = false;
    // Connected before ConnectToHost is called, so the signal cannot come too early. The handler
    // runs on the sender's thread, hence the mutex around the flag.
    QObject::connect(sender, &ryx::CConnectSoc::connected, sender, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        connected = true;
        cv.notify_all();
    });
    RunOn(sender, [&] { sender->ConnectToHost(QStringLiteral("127.0.0.1"), listener.serverPort()); });
    Require(listener.waitForNewConnection(int(std::chrono::milliseconds(kWaitLimit).count())) &&
                listener.descriptor != -1,
            "accept");
    {
        std::unique_lock<std::mutex> lock(mutex);
        Require(cv.wait_for(lock, kWaitLimit, [&] { return connected; }), "connect");
    }

    auto* receiver = new CountingSoc;
    receiver->moveToThread(&receiveThread);
    bool attached = false;
    // Attached on the receiver's thread, because Qt sockets have to be used on the thread they
    // live in.
    RunOn(receiver, [&] { attached = receiver->AttachDescriptor(listener.descriptor); });
    Require(attached, "attach the accepted socket");

    const QByteArray message = "PRJNAME Project0123";
    // Each frame has 4 bytes besides its text: 200000 frames of 19 + 4 bytes are about 4.4 MiB.
    const double payloadMiB = double(frames) * double(message.size() + 4) / (1024.0 * 1024.0);
    std::printf("CConnectSoc over loopback, %d frames of %lld bytes (+4) per run, median of 3 runs\n", frames,
                qlonglong(message.size()));

    struct Mode
    {
        const char* name;
        bool fromOwner;
    };
    const Mode modes[] = {
        {"sent on the socket's own thread", true},
        {"handed over from another thread", false},
    };
    double rate[2] = {};
    for (int m = 0; m < 2; ++m) {
        bool all = true;
        const bench::Timing t = Measure(3, [&] {
            receiver->Expect(frames);
            auto sendAll = [&] {
                for (int i = 0; i < frames; ++i)
                    sender->AsyncSendBuff(message.constData(), int(message.size()));
            };
            // Here one event runs the whole loop on the socket's thread; in the other mode this
            // thread makes each call itself and every frame crosses over.
            if (modes[m].fromOwner)
                QMetaObject::invokeMethod(sender, sendAll, Qt::QueuedConnection);
            else
                sendAll();
            all = receiver->WaitForAll() && all;
        });
        Require(all, "every frame arrives");
        rate[m] = frames / (t.medianMs / 1000.0);
        std::printf("  %-33s %10.0f frames/s  %7.1f MiB/s  (%.1f ms)\n", modes[m].name, rate[m],
                    payloadMiB / (t.medianMs / 1000.0), t.medianMs);
    }
    std::printf("  own thread / other thread = %.2fx\n", bench::Ratio(rate[0], rate[1]));

    // Deleting on the owning threads needs their event loops, so it comes before quit(). The waits
    // come last because a QThread must not be destroyed while it runs.
    RunOn(receiver, [&] { delete receiver; });
    RunOn(sender, [&] { delete sender; });
    sendThread.quit();
    receiveThread.quit();
    sendThread.wait();
    receiveThread.wait();
}

// A request and a reply of several frames: with Nagle's algorithm on, every frame after the
// first waits for the peer's delayed acknowledgement.
void ReplyFigures()
{
    QThread clientThread;
    QThread serverThread;
    clientThread.start();
    serverThread.start();
    DescriptorServer listener;
    Require(listener.listen(QHostAddress::LocalHost, 0), "listen on loopback");

    auto* client = new CountingSoc;
    client->moveToThread(&clientThread);
    RunOn(client, [&] { client->ConnectToHost(QStringLiteral("127.0.0.1"), listener.serverPort()); });
    Require(listener.waitForNewConnection(int(std::chrono::milliseconds(kWaitLimit).count())) &&
                listener.descriptor != -1,
            "accept");
    auto* server = new AnsweringSoc;
    server->moveToThread(&serverThread);
    bool attached = false;
    RunOn(server, [&] { attached = server->AttachDescriptor(listener.descriptor); });
    Require(attached, "attach the accepted socket");

    std::printf("Request and reply over loopback (CConnectSoc both ends), median of 21 round trips\n");
    double oneFrame = 0;
    // The 1 has to stay first: its median is the base of the ratios of the later rows.
    for (const int replies : {1, 2, 5, 20}) {
        server->replies = replies;
        bool all = true;
        const bench::Timing t = Measure(21, [&] {
            // The target is set before the request goes out, or a fast reply could be counted and
            // then wiped.
            client->Expect(replies);
            QMetaObject::invokeMethod(
                client, [&] { client->AsyncSendBuff("RYXPING", 7); }, Qt::QueuedConnection);
            all = client->WaitForAll() && all;
        });
        Require(all, "every reply arrives");
        if (replies == 1)
            oneFrame = t.medianMs;
        std::printf("  reply of %2d frames  median %8.3f ms  best %8.3f ms  (%.1fx one frame)\n", replies, t.medianMs,
                    t.bestMs, bench::Ratio(t.medianMs, oneFrame));
    }
    RunOn(server, [&] { delete server; });
    RunOn(client, [&] { delete client; });
    clientThread.quit();
    serverThread.quit();
    clientThread.wait();
    serverThread.wait();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? QByteArray(argv[1]).toInt() : 200000;
    // An argument that is no number gives 0 and ends the program here, in the "replies" mode too.
    Require(frames > 0, "frames is a positive number");
    if (argc > 2 && QByteArray(argv[2]) == "replies") {
        ReplyFigures();
        return 0;
    }
    CodecFigures();
    FrameFigures(frames);
    ReplyFigures();
    return 0;
}
