// Protocol words and the "UPDP" chunk codec.

#include "common/net/protocol.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace ryx::proto;

namespace {

// Encodes into a buffer with room for two characters per input byte and the terminator. The 0x7F
// fill makes a missing terminator show up, and n is checked against the range before it is used as
// an index. A breach returns a text that no row expects, so the caller's comparison fails.
QByteArray Encode(const QByteArray& bytes, bool escapeMode)
{
    QByteArray out(2 * bytes.size() + 1, '\x7f');
    const int n = EncodeChunk(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()), out.data(),
                              escapeMode);
    if (n < 0 || n > 2 * bytes.size() || out[n] != '\0')
        return QByteArray("<bad encoder result>");
    return out.left(n);
}

// Keeps one guard byte behind the capacity: a decoder that writes past its limit changes the 0x7F
// there, and the result becomes a text that matches no expected bytes.
QByteArray Decode(const QByteArray& text, int capacity)
{
    QByteArray out(capacity + 1, '\x7f');
    const int n = DecodeChunk(text.constData(), reinterpret_cast<unsigned char*>(out.data()), capacity);
    if (n < 0 || n > capacity || out[capacity] != '\x7f')
        return QByteArray("<bad decoder result>");
    return out.left(n);
}

} // namespace

// Qt Test runs the slot ending in _data first, then the test of the same name once for each row.
// Row values are streamed in the order of the addColumn calls and fetched by column name.
class TestProtocol : public QObject
{
    Q_OBJECT
private slots:
    void recognisesWords_data();
    void recognisesWords();
    void encodes_data();
    void encodes();
    void decodes_data();
    void decodes();
    void roundTripsRandomBytes_data();
    void roundTripsRandomBytes();
};

void TestProtocol::recognisesWords_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<bool>("prefix");

    QTest::newRow("login with a name") << QByteArray("LOGIN bob") << QByteArray(LOGIN) << false << true;
    // LOGIN matches as a whole here but is not even a prefix in the next row, so the blank belongs
    // to the word itself.
    QTest::newRow("login with nothing after the blank") << QByteArray("LOGIN ") << QByteArray(LOGIN) << true << true;
    QTest::newRow("bare login word is no prefix") << QByteArray("LOGIN") << QByteArray(LOGIN) << false << false;
    QTest::newRow("lower-case login") << QByteArray("login bob") << QByteArray(LOGIN) << false << false;
    QTest::newRow("exact ping") << QByteArray("RYXPING") << QByteArray(RYXPING) << true << true;
    QTest::newRow("ping with a blank") << QByteArray("RYXPING ") << QByteArray(RYXPING) << false << true;
    QTest::newRow("ping answer is not a ping") << QByteArray("RYXPING OK") << QByteArray(RYXPING) << false << true;
    QTest::newRow("download ack") << QByteArray("UPDP-OK") << QByteArray(UPDP_OK) << true << true;
    QTest::newRow("download ack is no chunk") << QByteArray("UPDP-OK") << QByteArray(UPDP) << false << false;
}

void TestProtocol::recognisesWords()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, word);
    QFETCH(bool, whole);
    QFETCH(bool, prefix);
    QCOMPARE(IsWhole(message.constData(), word.constData()), whole);
    QCOMPARE(HasPrefix(message.constData(), word.constData()), prefix);
    // Rest is called only after a prefix match and must then point at the byte behind the word;
    // for a whole match that is an empty string.
    if (prefix)
        QCOMPARE(QByteArray(Rest(message.constData(), word.constData())), message.mid(word.size()));
}

void TestProtocol::encodes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("escapeMode");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("plain, executable header") << QByteArray("\x4D\x5A\x90") << false << QByteArray("4D5A90");
    QTest::newRow("plain, letters stay hexadecimal") << QByteArray("ab") << false << QByteArray("6162");
    QTest::newRow("plain, nothing") << QByteArray() << false << QByteArray();
    // 0x61 and 0x62 pass through as ab; 0xE1 is 0x61 + 0x80, so ^ switches to high mode and a
    // follows; 0x01 has no pass-through form and becomes 01.
    QTest::newRow("escape, marker before a high letter")
        << QByteArray("\x61\x62\xE1\x01") << true << QByteArray("ab^a01");
    QTest::newRow("escape, pass-through run has no marker")
        << QByteArray("abc.,|#$%&*-+/~<>{}[]:;!xyz") << true << QByteArray("abc.,|#$%&*-+/~<>{}[]:;!xyz");
    // Both bytes need a mode switch, which gives two characters per byte, the most the encoder may
    // produce.
    QTest::newRow("escape, back to low mode") << QByteArray("\xE1\x61") << true << QByteArray("^a_a");
    // After ^a the pair 00 leaves high mode on, so 0xE2 is written as b without a second marker.
    QTest::newRow("escape, hex keeps the mode") << QByteArray("\xE1\x00\xE2", 3) << true << QByteArray("^a00b");
    QTest::newRow("escape, 0x00 and 0x80 as hexadecimal") << QByteArray("\x00\x80", 2) << true << QByteArray("0080");
    // Written as themselves, upper-case letters and digits could be read as halves of a
    // hexadecimal pair, and _ and ^ as mode switches.
    QTest::newRow("escape, upper case, digits and markers as hexadecimal")
        << QByteArray("A0 _^") << true << QByteArray("4130205F5E");
    QTest::newRow("escape, high byte without a pass-through partner") << QByteArray("\xC1") << true << QByteArray("C1");
}

void TestProtocol::encodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, escapeMode);
    QFETCH(QByteArray, text);
    QCOMPARE(Encode(bytes, escapeMode), text);
}

void TestProtocol::decodes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("plain hexadecimal") << QByteArray("4D5A90") << 512 << QByteArray("\x4D\x5A\x90");
    QTest::newRow("escape example") << QByteArray("ab^a01") << 512 << QByteArray("\x61\x62\xE1\x01");
    // The a is no hexadecimal digit here, so the pair gives one zero byte and not 0x0A.
    QTest::newRow("lower-case half counts as 0") << QByteArray("0a") << 512 << QByteArray("\x00", 1);
    // G1 gives 0x01 from the halves 0 and 1; Z pairs with the end of the text and gives 0x00.
    QTest::newRow("unknown characters count as 0") << QByteArray("G1Z") << 512 << QByteArray("\x01\x00", 2);
    QTest::newRow("odd last character pairs with the end") << QByteArray("4D5") << 512 << QByteArray("\x4D\x50");
    QTest::newRow("markers alone give nothing") << QByteArray("^_^") << 512 << QByteArray();
    QTest::newRow("capacity stops the output") << QByteArray("010203") << 2 << QByteArray("\x01\x02");
    QTest::newRow("no capacity") << QByteArray("01") << 0 << QByteArray();
}

void TestProtocol::decodes()
{
    QFETCH(QByteArray, text);
    QFETCH(int, capacity);
    QFETCH(QByteArray, bytes);
    QCOMPARE(Decode(text, capacity), bytes);
}

void TestProtocol::roundTripsRandomBytes_data()
{
    QTest::addColumn<bool>("escapeMode");
    QTest::newRow("plain mode") << false;
    QTest::newRow("escape mode") << true;
}

void TestProtocol::roundTripsRandomBytes()
{
    QFETCH(bool, escapeMode);
    // Fixed seeds, one apart for the two modes, make a failing round repeatable.
    QRandomGenerator random(20240521u + unsigned(escapeMode));
    for (int round = 0; round < 2000; ++round) {
        // bounded excludes its limit, so the + 1 lets a full chunk occur; a draw of 0 tests an
        // empty one.
        QByteArray bytes(int(random.bounded(ChunkBytes + 1)), Qt::Uninitialized);
        // Half the rounds favour pass-through characters and their high partners, where the markers matter.
        const bool textLike = round % 2 == 1;
        for (char& b : bytes) {
            if (textLike) {
                const char c = PassThrough[random.bounded(int(sizeof PassThrough) - 1)];
                // On average a third of the bytes become high partners, such as 0xE1 for a; a
                // fifth of the rest are arbitrary, which leaves 8 in 15 as pass-through
                // characters.
                b = random.bounded(3) == 0 ? char(c + 0x80) : random.bounded(5) == 0 ? char(random.bounded(256)) : c;
            } else {
                b = char(random.bounded(256));
            }
        }
        const QByteArray text = Encode(bytes, escapeMode);
        QVERIFY2(text.size() <= 2 * bytes.size(), text.constData());
        if (!escapeMode)
            QCOMPARE(text, bytes.toHex().toUpper());
        // This needs DecodeCapacity to be at least ChunkBytes, or a full chunk would come back
        // cut.
        QCOMPARE(Decode(text, DecodeCapacity), bytes);
    }
}

QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
