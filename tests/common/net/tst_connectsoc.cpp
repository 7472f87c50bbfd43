// CConnectSoc on real loopback sockets: framing, limits, threads and the end of a connection.

#include "common/net/connectsoc.h"
#include "common/util/notice.h"
#include "support/frames.h"
#include "support/recorders.h"
#include "support/sockets.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using ryx::CConnectSoc;
using namespace ryx::test;

namespace {

// Drives a CConnectSoc over loopback TCP and checks what it hands on, what reaches the wire and
// how often its end is reported. RecordingSoc captures the receiving side, FrameReader parses the
// sending side at the peer, and Link joins the two ends. Everything but the two sending threads
// runs on the test's thread, so data and closes move when a test lets the event loop run, and many
// checks depend on what happens before that. The operator notices go to one recorder shared by the
// tests, which each test must leave empty.
constexpr int kWaitMs = 10000;
// Compared as a whole, so the trailing newline counts as part of the notice.
const QString kRefused = QStringLiteral("CConnectSoc::AsyncSendBuff() can't accept more data\n");

// Records what the socket hands on; `events` keeps the order of messages and the close.
class RecordingSoc : public CConnectSoc
{
public:
    QList<QByteArray> messages;
    QStringList events;
    int closeCalls = 0;
    std::function<void(RecordingSoc*)> afterMessage; // may delete the object

protected:
    void OnMessage(const char* text) override
    {
        // The copy stops at the first NUL, since the handler gets a bare pointer without a length.
        messages.append(QByteArray(text));
        events.append(QStringLiteral("message"));
        if (afterMessage) {
            // The hook runs from a local copy because it may clear `afterMessage` or delete this
            // object; either would destroy the stored function, with its captures, while it is
            // running. No member may be touched after the call.
            const auto hook = afterMessage;
            hook(this);
        }
    }
    void OnClose() override
    {
        // Counted apart from the `closed` signal, because the two differ: a connection that was
        // never made emits `closed` without a call of OnClose().
        ++closeCalls;
        events.append(QStringLiteral("close"));
    }
};

// Repeats the letters A to W with a period of 23, which divides none of the round sizes used here,
// so a lost, doubled or shifted stretch shows in a comparison. Byte 4999, for example, is 4999 %
// 23 = 8, an 'I'.
QByteArray Pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('A' + i % 23);
    return bytes;
}

// Parses the frames the peer receives.
struct FrameReader
{
    QByteArray pending;
    QList<QByteArray> frames;
    qint64 totalBytes = 0;
    // Once set it stays set: later bytes are still counted and kept, but no more frames are cut
    // from them.
    bool bad = false;

    // Takes whatever the socket holds and cuts off each complete frame: a big-endian 32-bit
    // length, then that many body bytes. "END" travels as 00 00 00 03 followed by three letters, 7
    // bytes in all. An incomplete frame stays in `pending` for the next call.
    void Pump(QTcpSocket& socket)
    {
        const QByteArray data = socket.readAll();
        totalBytes += data.size();
        pending += data;
        while (!bad && pending.size() >= 4) {
            const qint32 length = qFromBigEndian<qint32>(pending.constData());
            // Must come before the size test below: a length of -1 would ask for just 3 bytes,
            // pass that test and be cut as if it were a frame.
            if (length < 1 || length > CConnectSoc::MaxBody) {
                bad = true;
                return;
            }
            if (pending.size() < 4 + length)
                return;
            frames.append(pending.mid(4, length));
            pending.remove(0, 4 + length);
        }
    }
    // Waits on the socket's own signals, so a long stream is read as fast as it comes.
    bool WaitFor(QTcpSocket& socket, int count)
    {
        // Reads first and then decides, so each check works on everything that has arrived. More
        // frames than asked for also count as enough; the callers find extra ones by comparing the
        // whole list.
        const auto enough = [&] {
            Pump(socket);
            return bad || frames.size() >= count;
        };
        // Bytes may have come in before the connections below exist, and their readyRead would not
        // be repeated, so the socket is read once before any waiting.
        if (!enough()) {
            QEventLoop loop;
            // Ends the wait after ten seconds. The result is worked out anew from the frame count,
            // so running into this limit returns false by itself.
            QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
            const auto check = [&] {
                if (enough())
                    loop.quit();
            };
            // With the loop as context object, both connections go away with it, and `check`
            // cannot be called after the locals it refers to are gone.
            QObject::connect(&socket, &QIODevice::readyRead, &loop, check);
            // Collects the last bytes when the other side ends. An end with too few frames does
            // not leave the loop; the timer does.
            QObject::connect(&socket, &QAbstractSocket::disconnected, &loop, check);
            loop.exec();
        }
        return !bad && frames.size() >= count;
    }
};

// A CConnectSoc holding the accepted end (as the server does) and a plain socket as its peer.
struct Link
{
    std::unique_ptr<RecordingSoc> soc = std::make_unique<RecordingSoc>();
    std::unique_ptr<QTcpSocket> peer = std::make_unique<QTcpSocket>();

    // Connects `peer` to a short-lived listener and gives the accepted descriptor to `soc`. Port 0
    // lets the system pick a free port, so test runs do not collide.
    bool Open()
    {
        DescriptorServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        peer->connectToHost(QHostAddress::LocalHost, server.serverPort());
        // The two ends learn of the connection through separate events in either order, so both
        // are waited for.
        const bool accepted = QTest::qWaitFor(
            [&] { return !server.descriptors.isEmpty() && peer->state() == QAbstractSocket::ConnectedState; }, kWaitMs);
        // The short circuit matters: without an accepted connection the descriptor list may be
        // empty and first() must not be called.
        return accepted && soc->AttachDescriptor(server.descriptors.first());
    }
    void PeerWrite(const QByteArray& bytes)
    {
        peer->write(bytes);
        // Hands the bytes to the kernel at once instead of at the next turn of the event loop, so
        // that consecutive calls remain separate writes.
        peer->flush();
    }
};

// Makes the peer's close a reset instead of an orderly end.
void ResetOnClose(QTcpSocket& socket)
{
    // Lingering switched on with a time of zero makes the close drop unsent data and send a reset.
    // It has to be set while the descriptor is still open, that is before abort().
    const linger noLinger{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
}

// How a lifecycle sequence begins, and what the handler of its first message does.
enum class Start
{
    Idle,       // constructed, nothing started
    Connecting, // ConnectToHost by name: the lookup keeps it connecting until the event loop runs
    Connected,  // ConnectToHost to a listener; the owner's Close() calls come with connected()
    Accepted,   // the server's end, attached to an accepted descriptor
};
enum class InHandler
{
    Nothing,
    ReplyAndClose,  // sends "REPLY", calls Close(), then sends "LATE"
    AwaitPeerClose, // the peer sends "second" and closes; once the end is seen, sends "REPLY"
};

} // namespace

// Lets QVariant hold the enums, which addColumn() and QFETCH need. The macro has to stand at
// global scope, hence after the unnamed namespace has ended.
Q_DECLARE_METATYPE(Start)
Q_DECLARE_METATYPE(InHandler)

class TestConnectSoc : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds these slots by name: initTestCase() and cleanupTestCase() run once around all
    // tests, cleanup() after every test and every data row, and a slot ending in _data supplies
    // the rows of the test it is named after.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void receivesFrames_data();
    void receivesFrames();
    void closesOnBadLength_data();
    void closesOnBadLength();
    void readsDataThatArrivesDuringHandling();
    void sendsWithinTheLimit_data();
    void sendsWithinTheLimit();
    void queuedFramesGoOutBeforeClose();
    void threadsKeepTheirOrder();
    void peerCloseEndsOnce_data();
    void peerCloseEndsOnce();
    void survivesDeletionFromHandlers_data();
    void survivesDeletionFromHandlers();
    void sendFailureRefusesLaterSends();
    void clientConnectsAndExchanges();
    void failedConnectEndsWithoutConnected();
    void lifecycleSequences_data();
    void lifecycleSequences();

private:
    RecordingNotice m_notices;
};

void TestConnectSoc::initTestCase()
{
    // The recorder is a member registered by plain pointer, so cleanupTestCase() has to take it
    // out again before this object goes.
    ryx::SetOperatorNotice(&m_notices);
}

void TestConnectSoc::cleanupTestCase()
{
    ryx::SetOperatorNotice(nullptr);
}

// This check is what makes "dropped quietly" testable: a send that wrongly raises a notice fails
// here, even if the test itself never looks at the notices.
void TestConnectSoc::cleanup()
{
    // Tests that expect notices take them; anything left is a notice nobody should have seen.
    QCOMPARE(m_notices.Take(), QStringList());
}

void TestConnectSoc::receivesFrames_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<int>>("pieces"); // sizes written one by one; the rest follows at once
    QTest::addColumn<QList<QByteArray>>("expected");

    const QByteArray oversized = Pattern(5000);
    QTest::newRow("one frame") << Frame("LOGIN bob") << QList<int>{} << QList<QByteArray>{"LOGIN bob"};
    // Four writes of one byte each leave the length incomplete three times; the body follows in a
    // fifth write.
    QTest::newRow("length word byte by byte")
        << Frame("RYXPING") << QList<int>{1, 1, 1, 1} << QList<QByteArray>{"RYXPING"};
    // The body has 17 bytes: after the length word come 3, 5 and 1 of them, then the remaining 8
    // together.
    QTest::newRow("body in pieces") << Frame("BUILD project one") << QList<int>{4, 3, 5, 1}
                                    << QList<QByteArray>{"BUILD project one"};
    QTest::newRow("two frames in one segment")
        << Frame("GETVSSOK") + Frame("BUILDEND") << QList<int>{} << QList<QByteArray>{"GETVSSOK", "BUILDEND"};
    // "first" takes 4 + 5 = 9 bytes, so a first write of 11 carries that frame and two bytes of
    // the next length word.
    QTest::newRow("second length word split")
        << Frame("first") + Frame("second") << QList<int>{11} << QList<QByteArray>{"first", "second"};
    QTest::newRow("largest body") << Frame(Pattern(4096)) << QList<int>{2, 1000} << QList<QByteArray>{Pattern(4096)};
    // The length says 5 while the handler sees "ab". "next" arrives intact only if all five bytes
    // were consumed.
    QTest::newRow("body with a NUL seen up to it")
        << Frame(QByteArray("ab\0cd", 5)) + Frame("next") << QList<int>{} << QList<QByteArray>{"ab", "next"};
    // The first 4096 bytes are handed on as the message and the other 904 are skipped. The pieces
    // pass that limit inside the third write (4000 + 500) and leave the last body byte to come
    // together with "NEXT", so the skipping has to end exactly at the frame's edge.
    QTest::newRow("oversized body in pieces")
        << LengthWord(5000) + oversized + Frame("NEXT") << QList<int>{4, 4000, 500, 499}
        << QList<QByteArray>{oversized.left(4096), "NEXT"};
    QTest::newRow("oversized body in one segment") << LengthWord(5000) + oversized + Frame("NEXT") << QList<int>{}
                                                   << QList<QByteArray>{oversized.left(4096), "NEXT"};
}

// Feeds the stream piece by piece and checks that the division into writes has no effect on the
// messages.
void TestConnectSoc::receivesFrames()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<int>, pieces);
    QFETCH(QList<QByteArray>, expected);

    Link link;
    QVERIFY(link.Open());
    QSignalSpy readSpy(link.soc->Socket(), &QIODevice::readyRead);
    qsizetype offset = 0;
    for (int size : pieces) {
        link.PeerWrite(stream.mid(offset, size));
        offset += size;
        // Each piece must be signalled before the next is written; otherwise the kernel could join
        // them and the row would test a single large read.
        QVERIFY(readSpy.wait(kWaitMs));
    }
    link.PeerWrite(stream.mid(offset));
    QTRY_COMPARE_WITH_TIMEOUT(link.soc->messages.size(), expected.size(), kWaitMs);
    QCOMPARE(link.soc->messages, expected);
    // Holds for the oversized rows too: a body that is too long is cut short, not treated as a
    // reason to close.
    QVERIFY(link.soc->IsOpen());
    QCOMPARE(link.soc->closeCalls, 0);
}

void TestConnectSoc::closesOnBadLength_data()
{
    QTest::addColumn<qint32>("length");
    QTest::newRow("zero") << 0;
    QTest::newRow("minus one") << -1;
    QTest::newRow("most negative") << qint32(INT_MIN);
}

// The good frame ahead of the bad length is still handed on. "AFTER" comes in the same write and
// must be ignored, since nothing after a bad length can be framed.
void TestConnectSoc::closesOnBadLength()
{
    QFETCH(qint32, length);
    Link link;
    QVERIFY(link.Open());
    QSignalSpy closedSpy(link.soc.get(), &CConnectSoc::closed);
    link.PeerWrite(Frame("BEFORE") + LengthWord(length) + Frame("AFTER"));
    QVERIFY(closedSpy.wait(kWaitMs));
    QCOMPARE(link.soc->messages, QList<QByteArray>{"BEFORE"});
    QCOMPARE(link.soc->closeCalls, 1);
    QVERIFY(!link.soc->IsOpen());
    QTRY_COMPARE_WITH_TIMEOUT(link.peer->state(), QAbstractSocket::UnconnectedState, kWaitMs);
}

void TestConnectSoc::readsDataThatArrivesDuringHandling()
{
    Link link;
    QVERIFY(link.Open());
    QSignalSpy closedSpy(link.soc.get(), &CConnectSoc::closed);
    QTcpSocket* peer = link.peer.get();
    // The first handler runs an event loop while the rest of the stream and the peer's close arrive.
    link.soc->afterMessage = [peer](RecordingSoc* soc) {
        // Cleared first so that the later messages do not start this wait again.
        soc->afterMessage = nullptr;
        peer->write(Frame("second") + Frame("third"));
        peer->disconnectFromHost();
        // Runs the event loop inside the first OnMessage(), so the socket's read and disconnect
        // events can come while that handler is still on the stack. The remaining frames must
        // still be handed on afterwards, in order and ahead of the close.
        QVERIFY(QTest::qWaitFor([peer] { return peer->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    };
    link.PeerWrite(Frame("first"));
    QVERIFY(closedSpy.wait(kWaitMs));
    QCOMPARE(link.soc->messages, (QList<QByteArray>{"first", "second", "third"}));
    QCOMPARE(link.soc->events, (QStringList{"message", "message", "message", "close"}));
    QCOMPARE(closedSpy.count(), 1);
}

void TestConnectSoc::sendsWithinTheLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("one byte") << 1 << true;
    QTest::newRow("largest message") << 4096 << true;
    QTest::newRow("one byte too many") << 4097 << false;
}

void TestConnectSoc::sendsWithinTheLimit()
{
    QFETCH(int, size);
    QFETCH(bool, accepted);
    Link link;
    QVERIFY(link.Open());
    const QByteArray body = Pattern(size);
    link.soc->AsyncSendBuff(body.constData(), size);
    // Marks the end of the exchange: when the first send is refused, "END" has to be the first
    // thing the peer sees, which also shows that the refusal did not close the connection.
    link.soc->AsyncSendBuff("END", 3);

    FrameReader reader;
    QVERIFY(reader.WaitFor(*link.peer, accepted ? 2 : 1));
    const QList<QByteArray> expected = accepted ? QList<QByteArray>{body, "END"} : QList<QByteArray>{"END"};
    QCOMPARE(reader.frames, expected);
    // With 4096 bytes accepted this is 4100 + 7 = 4107; after a refusal it is 7, so not even a
    // stray length word went out.
    QCOMPARE(reader.totalBytes, (accepted ? 4 + size : 0) + 4 + 3);
    QCOMPARE(m_notices.Take(), accepted ? QStringList() : QStringList{kRefused});
    QVERIFY(link.soc->IsOpen());
}

// Close() must stop new sends at once, yet deliver everything accepted before it.
void TestConnectSoc::queuedFramesGoOutBeforeClose()
{
    Link link;
    QVERIFY(link.Open());
    QSignalSpy closedSpy(link.soc.get(), &CConnectSoc::closed);
    // Far more than the kernel takes while the peer reads nothing, sent in a row like a long
    // project list: most frames wait in the queue when Close() is called.
    link.soc->Socket()->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 8192);
    // Bodies of 918 to 970 bytes make close to 2 MB in all, against a requested send buffer of 8
    // KB.
    const int count = 2000;
    QList<QByteArray> sent;
    for (int i = 0; i < count; ++i) {
        sent.append(QByteArray("PRJNAME Project ") + QByteArray::number(i) + ' ' + Pattern(900 + i % 50));
        link.soc->AsyncSendBuff(sent.last().constData(), int(sent.last().size()));
    }
    link.soc->Close();
    // False already, although most of the frames are still waiting to be sent.
    QVERIFY(!link.soc->IsOpen());
    link.soc->AsyncSendBuff("LATE", 4);

    FrameReader reader;
    QVERIFY(reader.WaitFor(*link.peer, count));
    QTRY_COMPARE_WITH_TIMEOUT(link.peer->state(), QAbstractSocket::UnconnectedState, kWaitMs);
    // Reads once more after the peer has seen the end, so a "LATE" frame behind the expected ones
    // would show up in the comparison.
    reader.Pump(*link.peer);
    QCOMPARE(reader.frames, sent);
    QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, kWaitMs);
    QCOMPARE(link.soc->closeCalls, 1);
}

// Two threads and the owner's thread send at the same time. Their frames may mix in any order, but
// each sender's own frames must arrive whole and in sequence.
void TestConnectSoc::threadsKeepTheirOrder()
{
    Link link;
    QVERIFY(link.Open());
    CConnectSoc* soc = link.soc.get();
    // Each frame names its sender and number and carries a filler whose length depends on the
    // number, so a torn or interleaved frame cannot pass for a whole one.
    const auto message = [](char sender, int i) {
        // Number 305 of sender A, for example, becomes "A 305 ttttt": 305 % 300 = 5 letters, each
        // 'a' + 305 % 26 = 19.
        return sender + QByteArray(" ") + QByteArray::number(i) + ' ' + QByteArray(i % 300, char('a' + i % 26));
    };
    const auto sendMany = [soc, message](char sender, int count) {
        for (int i = 0; i < count; ++i) {
            const QByteArray text = message(sender, i);
            soc->AsyncSendBuff(text.constData(), int(text.size()));
        }
    };
    const int perThread = 1000;
    const int fromOwner = 200;
    std::thread first(sendMany, 'A', perThread);
    std::thread second(sendMany, 'B', perThread);
    sendMany('M', fromOwner);
    // Both joins come before the first check that can return early, because destroying a
    // std::thread that is still joinable ends the program.
    first.join();
    second.join();

    FrameReader reader;
    QVERIFY(reader.WaitFor(*link.peer, 2 * perThread + fromOwner));
    QMap<char, int> next;
    for (const QByteArray& frame : reader.frames) {
        const char sender = frame.front();
        // A sender not seen before yields 0, so its first frame must carry number 0. Rebuilding
        // the expected text from the counter catches a gap, a repeat and a swap alike.
        const int i = next.value(sender);
        QCOMPARE(frame, message(sender, i));
        next[sender] = i + 1;
    }
    QCOMPARE(next.value('A'), perThread);
    QCOMPARE(next.value('B'), perThread);
    QCOMPARE(next.value('M'), fromOwner);
}

void TestConnectSoc::peerCloseEndsOnce_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly close") << false;
    QTest::newRow("reset") << true;
}

// An orderly end and a reset must look the same to the owner: the messages, then one close.
void TestConnectSoc::peerCloseEndsOnce()
{
    QFETCH(bool, reset);
    Link link;
    QVERIFY(link.Open());
    QSignalSpy closedSpy(link.soc.get(), &CConnectSoc::closed);
    link.PeerWrite(Frame("LOG one") + Frame("BUILDEND"));
    if (reset) {
        // A reset may discard what is still unread, so the messages are taken first.
        QTRY_COMPARE_WITH_TIMEOUT(link.soc->messages.size(), 2, kWaitMs);
        ResetOnClose(*link.peer);
        link.peer->abort();
    } else {
        link.peer->disconnectFromHost();
    }
    QVERIFY(closedSpy.wait(kWaitMs));
    QCOMPARE(link.soc->messages, (QList<QByteArray>{"LOG one", "BUILDEND"}));
    QCOMPARE(link.soc->events, (QStringList{"message", "message", "close"}));
    QVERIFY(!link.soc->IsOpen());
    QVERIFY(!link.soc->IsConnected());

    // Nothing after the end brings a second one, and late sends are dropped quietly.
    link.soc->Close();
    link.soc->AsyncSendBuff("LOG late", 8);
    // Gives a second `closed` that might be waiting in the event queue the chance to arrive before
    // the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(closedSpy.count(), 1);
    QCOMPARE(link.soc->closeCalls, 1);
}

void TestConnectSoc::survivesDeletionFromHandlers_data()
{
    QTest::addColumn<bool>("inMessage");
    QTest::newRow("deleted in the message handler") << true;
    QTest::newRow("deleteLater on closed") << false;
}

void TestConnectSoc::survivesDeletionFromHandlers()
{
    QFETCH(bool, inMessage);
    Link link;
    QVERIFY(link.Open());
    // Ownership leaves the Link, as the object is deleted by a handler and the unique_ptr would
    // delete it again.
    RecordingSoc* soc = link.soc.release();
    // Turns null when the object is destroyed, so the test can watch for the deletion without
    // touching the object.
    QPointer<CConnectSoc> watch(soc);
    int handled = 0;
    if (inMessage) {
        soc->afterMessage = [&handled](RecordingSoc* self) {
            ++handled;
            // Deletes the object while its own OnMessage() is still running. The caller has to
            // notice this and stop, which is why the second frame must not be handled.
            delete self;
        };
        // The second frame is already read when the first handler deletes the object.
        link.PeerWrite(Frame("first") + Frame("second"));
        QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), kWaitMs);
        QCOMPARE(handled, 1);
    } else {
        // The deletion happens once control is back in the event loop, after the code that emitted
        // `closed` has returned.
        connect(soc, &CConnectSoc::closed, soc, &QObject::deleteLater);
        link.PeerWrite(Frame("first"));
        link.peer->disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), kWaitMs);
    }
    // Deleting the object has to end the connection as well, which is visible at the peer.
    QTRY_COMPARE_WITH_TIMEOUT(link.peer->state(), QAbstractSocket::UnconnectedState, kWaitMs);
}

void TestConnectSoc::sendFailureRefusesLaterSends()
{
    Link link;
    QVERIFY(link.Open());
    QSignalSpy closedSpy(link.soc.get(), &CConnectSoc::closed);
    ResetOnClose(*link.peer);
    link.peer->abort();
    // Wait for the reset in the kernel without letting the event loop see it first.
    pollfd ready{int(link.soc->Socket()->socketDescriptor()), POLLIN, 0};
    // poll() reports an error or hang-up even when just POLLIN is asked for. Since no Qt events
    // run here, the QTcpSocket still believes it is connected, and the send below is the first to
    // meet the reset.
    QCOMPARE(::poll(&ready, 1, kWaitMs), 1);

    link.soc->AsyncSendBuff("BUILDEND", 8);
    const QStringList notices = m_notices.Take();
    QCOMPARE(notices.size(), 1);
    // The system's number for a reset connection, not Qt's own error number.
    QCOMPARE(notices.front(), QStringLiteral("Server Socket failed to send: %1").arg(ECONNRESET));
    QVERIFY(!link.soc->IsOpen());
    // The spy waits for a new signal, so this also requires that `closed` was not emitted from
    // within the failed AsyncSendBuff().
    QVERIFY(closedSpy.wait(kWaitMs));
    QCOMPARE(link.soc->closeCalls, 1);

    link.soc->AsyncSendBuff("LOG after", 9);
    // After a failed send, later ones are refused with a notice, whereas after Close() or the
    // peer's close they are dropped silently.
    QCOMPARE(m_notices.Take(), QStringList{kRefused});
    QCOMPARE(closedSpy.count(), 1);
}

void TestConnectSoc::clientConnectsAndExchanges()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    RecordingSoc soc;
    QSignalSpy connectedSpy(&soc, &CConnectSoc::connected);
    QSignalSpy closedSpy(&soc, &CConnectSoc::closed);
    soc.ConnectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    // Sent before the connect completes: it waits in the queue.
    soc.AsyncSendBuff("LOGIN bob", 9);
    QVERIFY(connectedSpy.wait(kWaitMs));
    QVERIFY(soc.IsConnected());
    // The client can learn of the connection before the listener has handled it, so the pending
    // socket is waited for separately.
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), kWaitMs);
    // The socket is a child of `server`. Being declared later it is destroyed first, which removes
    // it from its parent and avoids a double delete.
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    FrameReader reader;
    QVERIFY(reader.WaitFor(*peer, 1));
    QCOMPARE(reader.frames, QList<QByteArray>{"LOGIN bob"});
    peer->write(Frame("WPASS !"));
    QTRY_COMPARE_WITH_TIMEOUT(soc.messages, QList<QByteArray>{"WPASS !"}, kWaitMs);

    peer->disconnectFromHost();
    QVERIFY(closedSpy.wait(kWaitMs));
    QVERIFY(!soc.IsConnected());
    QCOMPARE(soc.closeCalls, 1);
    QCOMPARE(connectedSpy.count(), 1);
}

void TestConnectSoc::failedConnectEndsWithoutConnected()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        // The probe borrows a free port from the system and releases it at the end of the block,
        // so the connect below finds no listener and is refused.
        port = probe.serverPort();
    }
    RecordingSoc soc;
    QSignalSpy connectedSpy(&soc, &CConnectSoc::connected);
    QSignalSpy closedSpy(&soc, &CConnectSoc::closed);
    soc.ConnectToHost(QStringLiteral("127.0.0.1"), port);
    soc.AsyncSendBuff("LOGIN bob", 9);
    QVERIFY(closedSpy.wait(kWaitMs));
    QCOMPARE(connectedSpy.count(), 0);
    QVERIFY(!soc.IsConnected());
    QVERIFY(!soc.IsOpen());
    // `closed` reports the failed attempt, but OnClose() belongs to connections that were
    // established. The queued login is dropped without a notice.
    QCOMPARE(soc.closeCalls, 0);
    QCoreApplication::processEvents();
    QCOMPARE(closedSpy.count(), 1);
}

void TestConnectSoc::lifecycleSequences_data()
{
    QTest::addColumn<Start>("start");
    QTest::addColumn<QByteArray>("ownerSends"); // sent by the owner once started, before any close
    QTest::addColumn<QByteArray>("peerWrites");
    QTest::addColumn<bool>("peerCloses"); // right after its writes
    QTest::addColumn<InHandler>("inHandler");
    QTest::addColumn<int>("ownerCloses"); // Close() calls, each followed by the send of "LATE"
    QTest::addColumn<QList<QByteArray>>("handedOn");
    QTest::addColumn<QList<QByteArray>>("peerGets"); // looked at when the peer stays to read
    QTest::addColumn<int>("connectedCount");
    QTest::addColumn<int>("closeCalls");

    const QByteArray two = Frame("first") + Frame("second");
    const QList<QByteArray> none;
    // Even an object that was never started reports `closed` once for two calls of Close(), with
    // no OnClose() since there was no connection.
    QTest::newRow("close before any connect") << Start::Idle << QByteArray("LOGIN bob") << QByteArray() << false
                                              << InHandler::Nothing << 2 << none << none << 0 << 0;
    QTest::newRow("close while connecting") << Start::Connecting << QByteArray("LOGIN bob") << QByteArray() << false
                                            << InHandler::Nothing << 1 << none << none << 0 << 0;
    // The login is queued before the connection exists and Close() is called as soon as it does;
    // the queued frame must still go out.
    QTest::newRow("close as soon as connected")
        << Start::Connected << QByteArray("LOGIN bob") << QByteArray() << false << InHandler::Nothing << 1 << none
        << QList<QByteArray>{"LOGIN bob"} << 1 << 1;
    QTest::newRow("send after close") << Start::Accepted << QByteArray("BEFORE") << QByteArray() << false
                                      << InHandler::Nothing << 1 << none << QList<QByteArray>{"BEFORE"} << 0 << 1;
    QTest::newRow("close twice") << Start::Accepted << QByteArray("BEFORE") << QByteArray() << false
                                 << InHandler::Nothing << 2 << none << QList<QByteArray>{"BEFORE"} << 0 << 1;
    // "second" may already have been read when the handler closes, but it must not be handed on.
    // "REPLY" was sent before Close() and goes out; "LATE" does not.
    QTest::newRow("close in the handler") << Start::Accepted << QByteArray() << two << false << InHandler::ReplyAndClose
                                          << 0 << QList<QByteArray>{"first"} << QList<QByteArray>{"REPLY"} << 0 << 1;
    QTest::newRow("close in the handler as the peer closes")
        << Start::Accepted << QByteArray() << two << true << InHandler::ReplyAndClose << 0 << QList<QByteArray>{"first"}
        << none << 0 << 1;
    // `peerCloses` is false because the peer closes from within the handler, not after its writes.
    // So `peerGets` is checked, and its being empty shows that "REPLY" went nowhere.
    QTest::newRow("peer closes during the handler")
        << Start::Accepted << QByteArray() << Frame("first") << false << InHandler::AwaitPeerClose << 0
        << QList<QByteArray>{"first", "second"} << none << 0 << 1;
}

// Brings the socket into the row's start state, sets the handler, lets peer and owner act, and
// then checks the same end conditions for every row.
void TestConnectSoc::lifecycleSequences()
{
    QFETCH(Start, start);
    QFETCH(QByteArray, ownerSends);
    QFETCH(QByteArray, peerWrites);
    QFETCH(bool, peerCloses);
    QFETCH(InHandler, inHandler);
    QFETCH(int, ownerCloses);
    QFETCH(QList<QByteArray>, handedOn);
    QFETCH(QList<QByteArray>, peerGets);
    QFETCH(int, connectedCount);
    QFETCH(int, closeCalls);

    Link link;
    RecordingSoc* soc = link.soc.get();
    QSignalSpy connectedSpy(soc, &CConnectSoc::connected);
    QSignalSpy closedSpy(soc, &CConnectSoc::closed);
    const auto closeAndSend = [soc](int times) {
        for (int i = 0; i < times; ++i) {
            soc->Close();
            soc->AsyncSendBuff("LATE", 4);
        }
    };
    const auto send = [soc](const QByteArray& text) {
        if (!text.isEmpty())
            soc->AsyncSendBuff(text.constData(), int(text.size()));
    };

    QTcpServer server;
    QTcpSocket* peer = link.peer.get();
    // Declared after `server`, its parent, so that it is destroyed before it.
    std::unique_ptr<QTcpSocket> accepted;
    switch (start) {
    case Start::Idle:
        send(ownerSends);
        closeAndSend(ownerCloses);
        // Without a peer, the check of received frames at the end is skipped.
        peer = nullptr;
        break;
    case Start::Connecting:
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        soc->ConnectToHost(QStringLiteral("localhost"), server.serverPort());
        // Makes sure the row really closes during the connect and not after it.
        QVERIFY(soc->Socket()->state() != QAbstractSocket::ConnectedState);
        send(ownerSends);
        closeAndSend(ownerCloses);
        peer = nullptr;
        break;
    case Start::Connected:
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // Connected before ConnectToHost() so the signal cannot be missed; the owner's closes then
        // run inside the emission of connected().
        connect(soc, &CConnectSoc::connected, soc, [&] { closeAndSend(ownerCloses); });
        soc->ConnectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        send(ownerSends);
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), kWaitMs);
        accepted.reset(server.nextPendingConnection());
        peer = accepted.get();
        break;
    case Start::Accepted:
        QVERIFY(link.Open());
        send(ownerSends);
        break;
    }

    // Setting the handler this late is in time, as the peer has not written anything yet.
    if (inHandler == InHandler::ReplyAndClose) {
        soc->afterMessage = [](RecordingSoc* self) {
            self->afterMessage = nullptr;
            self->AsyncSendBuff("REPLY", 5);
            self->Close();
            self->AsyncSendBuff("LATE", 4);
        };
    } else if (inHandler == InHandler::AwaitPeerClose) {
        soc->afterMessage = [peer](RecordingSoc* self) {
            self->afterMessage = nullptr;
            peer->write(Frame("second"));
            peer->disconnectFromHost();
            // Waits on the object's own socket, so its end is noticed while the handler is still
            // running; "second" must nevertheless be handed on before the close is reported.
            QVERIFY(QTest::qWaitFor([self] { return self->Socket()->state() == QAbstractSocket::UnconnectedState; },
                                    kWaitMs));
            self->AsyncSendBuff("REPLY", 5); // the connection is gone: dropped without a notice
        };
    }
    if (start == Start::Accepted) {
        if (!peerWrites.isEmpty())
            link.PeerWrite(peerWrites);
        if (peerCloses)
            peer->disconnectFromHost();
        closeAndSend(ownerCloses);
    }

    QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, kWaitMs);
    QCOMPARE(soc->messages, handedOn);
    // Builds one "message" per expected text, with the close last: two messages and one close give
    // message, message, close.
    QStringList events(handedOn.size(), QStringLiteral("message"));
    if (closeCalls > 0)
        events.append(QStringLiteral("close"));
    QCOMPARE(soc->events, events);
    QCOMPARE(soc->closeCalls, closeCalls);
    QCOMPARE(connectedSpy.count(), connectedCount);
    QVERIFY(!soc->IsOpen());
    QVERIFY(!soc->IsConnected());
    if (peer != nullptr && !peerCloses) {
        FrameReader reader;
        // The stream is complete once the peer is disconnected, and what it received stays
        // readable, so a single Pump() then shows everything, including a frame that should not be
        // there.
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, kWaitMs);
        reader.Pump(*peer);
        QCOMPARE(reader.frames, peerGets);
    }

    // Nothing after the end brings a second one.
    soc->Close();
    QCoreApplication::processEvents();
    QCOMPARE(closedSpy.count(), 1);
    QCOMPARE(soc->closeCalls, closeCalls);
}

// Runs the tests with a QCoreApplication, which provides the event loop the sockets need without
// requiring a display.
QTEST_GUILESS_MAIN(TestConnectSoc)
#include "tst_connectsoc.moc"
