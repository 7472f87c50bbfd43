// FrameReader: the framed stream reassembled whatever pieces it arrives in.
#include "common/net/framereader.h"

#include <QByteArrayList>
#include <QTest>
#include <QtEndian>

#include <cstring>

using ryx::FrameReader;

namespace {

// Puts a 4-byte big-endian length word in front of the body. The default of -1 announces the
// body's real size; a length of 0 or more is written as given, so it can disagree with the bytes
// that follow.
QByteArray Frame(const QByteArray& body, qint32 length = -1)
{
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<qint32>(length < 0 ? qint32(body.size()) : length, frame.data());
    return frame + body;
}

QByteArray LengthWord(qint32 length)
{
    return Frame({}, length);
}

struct Fed
{
    QByteArrayList messages;
    bool badLength = false;
};

// Feeds `stream` in pieces of `piece` bytes, each piece until it is taken; `inPlace` as a
// socket reads: at most what the step wants, written at Room() (or skipped), then Take().
Fed FeedInPieces(FrameReader& reader, const QByteArray& stream, int piece, bool inPlace)
{
    Fed fed;
    for (qsizetype at = 0; at < stream.size();) {
        qsizetype n = std::min<qsizetype>(piece, stream.size() - at);
        qint64 used = 0;
        FrameReader::Result result;
        if (inPlace) {
            qint64 wanted = 0;
            char* room = reader.Room(&wanted);
            n = std::min<qsizetype>(n, wanted);
            if (room)
                std::memcpy(room, stream.constData() + at, size_t(n));
            used = n;
            result = reader.Take(n);
        } else {
            result = reader.Feed(stream.constData() + at, n, &used);
        }
        at += used;
        if (result == FrameReader::Result::BadLength) {
            fed.badLength = true;
            break;
        }
        if (result == FrameReader::Result::Message) {
            fed.messages << QByteArray(reader.Message(), reader.MessageLength());
            if (qstrlen(reader.Message()) > size_t(reader.MessageLength()))
                fed.messages << "<not NUL-terminated>";
        }
    }
    return fed;
}

} // namespace

class TestFrameReader : public QObject
{
    Q_OBJECT
private slots:
    void reassembles_data();
    void reassembles();
    void stopsAtTheEndOfAMessage();
    void wantsWhatCompletesTheStep();
};

void TestFrameReader::reassembles_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<bool>("badLength");

    const QByteArray big(5000, 'b');
    QTest::newRow("two frames") << Frame("RYXPING") + Frame("LOGIN anna") << QByteArrayList{"RYXPING", "LOGIN anna"}
                                << false;
    QTest::newRow("4096-byte body") << Frame(QByteArray(4096, 'a')) << QByteArrayList{QByteArray(4096, 'a')} << false;
    QTest::newRow("body over 4096 is cut, the rest dropped")
        << Frame(big) + Frame("CHKUPDT") << QByteArrayList{big.left(4096), "CHKUPDT"} << false;
    QTest::newRow("longer messages after a short one")
        << Frame("RYXPING") + Frame(QByteArray(300, 'c')) + Frame(QByteArray(4096, 'd')) + Frame("OK")
        << QByteArrayList{"RYXPING", QByteArray(300, 'c'), QByteArray(4096, 'd'), "OK"} << false;
    QTest::newRow("partial frame waits") << Frame("PASSW secret").left(9) << QByteArrayList{} << false;
    QTest::newRow("length 0 ends the stream")
        << Frame("RYXPING") + LengthWord(0) + Frame("RYXPING") << QByteArrayList{"RYXPING"} << true;
    QTest::newRow("negative length ends the stream") << LengthWord(-5) + "abcde" << QByteArrayList{} << true;
    QTest::newRow("1 GiB announced, then nothing") << LengthWord(1 << 30) + "partial" << QByteArrayList{} << false;
    QTest::newRow("NULs stay in the body")
        << Frame(QByteArray("BUILD \0Hello", 12)) << QByteArrayList{QByteArray("BUILD \0Hello", 12)} << false;
}

void TestFrameReader::reassembles()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, messages);
    QFETCH(bool, badLength);
    for (const bool inPlace : {false, true}) {
        for (const int piece : {1, 3, 4, 5, 7, 4099, int(stream.size())}) {
            FrameReader reader;
            const Fed fed = FeedInPieces(reader, stream, piece, inPlace);
            QVERIFY2(fed.messages == messages,
                     qPrintable(QStringLiteral("pieces of %1%2").arg(piece).arg(inPlace ? ", in place" : "")));
            QCOMPARE(fed.badLength, badLength);
        }
    }
}

void TestFrameReader::stopsAtTheEndOfAMessage()
{
    // The bytes after a message stay with the caller until it has handled the message.
    FrameReader reader;
    const QByteArray stream = Frame("first") + Frame("second");
    qint64 used = 0;
    QCOMPARE(reader.Feed(stream.constData(), stream.size(), &used), FrameReader::Result::Message);
    QCOMPARE(used, qint64(4 + 5));
    QCOMPARE(QByteArray(reader.Message()), QByteArray("first"));
    // Both arguments read the old value of used before Feed overwrites it, so this call starts at
    // byte 9.
    QCOMPARE(reader.Feed(stream.constData() + used, stream.size() - used, &used), FrameReader::Result::Message);
    QCOMPARE(QByteArray(reader.Message()), QByteArray("second"));
}

void TestFrameReader::wantsWhatCompletesTheStep()
{
    FrameReader reader;
    QCOMPARE(reader.Wanted(), qint64(4));
    qint64 used = 0;
    const QByteArray header = LengthWord(5000);
    QCOMPARE(reader.Feed(header.constData(), 2, &used), FrameReader::Result::More);
    QCOMPARE(reader.Wanted(), qint64(2));
    QCOMPARE(reader.Feed(header.constData() + 2, 2, &used), FrameReader::Result::More);
    QCOMPARE(reader.Wanted(), qint64(4096));
    const QByteArray body(4096, 'x');
    QCOMPARE(reader.Feed(body.constData(), body.size(), &used), FrameReader::Result::More);
    // All 4096 kept bytes are in, but the message is not reported yet: the 904 bytes to be dropped
    // still have to be taken.
    QCOMPARE(reader.Wanted(), qint64(5000 - 4096));
}

QTEST_GUILESS_MAIN(TestFrameReader)
#include "tst_framereader.moc"
