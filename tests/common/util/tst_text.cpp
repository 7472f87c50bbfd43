/*
 * Checks helpers that parse leading numbers, compare without regard to case, trim, format and
 * write a whole buffer to a descriptor. The Qt Test runner calls the private slots; one ending in
 * _data fills a table, and the slot of the same name without that ending then runs once for each
 * row and fetches its columns. The slots share no state, so one can be run or changed alone. The
 * write test uses a real pipe and a second thread.
 */
#include "common/util/text.h"

#include <QTest>

#include <climits>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace ryx;

class TestText : public QObject
{
    Q_OBJECT

private slots:
    void leadingInt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("digits") << QByteArray("42") << 42;
        QTest::newRow("blanks and tabs before") << QByteArray(" \t 17") << 17;
        QTest::newRow("text after the number") << QByteArray("80x") << 80;
        QTest::newRow("minus") << QByteArray("-5") << -5;
        QTest::newRow("plus") << QByteArray("+6") << 6;
        QTest::newRow("no digits") << QByteArray("abc") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("sign alone") << QByteArray("-") << 0;
        QTest::newRow("blank after the sign") << QByteArray("- 5") << 0;
        QTest::newRow("highest") << QByteArray("2147483647") << INT_MAX;
        QTest::newRow("above the highest") << QByteArray("2147483648") << INT_MAX;
        // 4294967376 is 2^32 + 80, so keeping just the low 32 bits would give 80; the result must
        // be the limit instead.
        QTest::newRow("would wrap") << QByteArray("4294967376") << INT_MAX;
        QTest::newRow("lowest") << QByteArray("-2147483648") << INT_MIN;
        QTest::newRow("far below") << QByteArray("-99999999999999999999") << INT_MIN;
        // The literal is split because "\03" would be read as one octal character. The length 4
        // keeps the zero and the 3 behind it in the array, so parsing has to stop at the zero by
        // itself.
        QTest::newRow("NUL ends it") << QByteArray("12\0"
                                                   "3",
                                                   4)
                                     << 12;
    }
    void leadingInt()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, value);
        QCOMPARE(LeadingInt(text), value);
        QCOMPARE(LeadingInt(text.constData()), value);
    }

    void leadingUnsigned()
    {
        QCOMPARE(LeadingUnsigned("123:4"), 123ULL);
        // Unlike LeadingInt, a blank before the digits is not skipped, so the result is 0.
        QCOMPARE(LeadingUnsigned(" 5"), 0ULL);
        QCOMPARE(LeadingUnsigned("18446744073709551615"), ~0ULL);
        QCOMPARE(LeadingUnsigned("99999999999999999999999"), ~0ULL);
        QCOMPARE(LeadingUnsigned(nullptr), 0ULL);
    }

    void equalsIgnoringCase_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << QByteArray("MyApp") << QByteArray("MyApp") << true;
        QTest::newRow("ASCII case") << QByteArray("MyApp") << QByteArray("mYaPP") << true;
        QTest::newRow("prefix") << QByteArray("MyAp") << QByteArray("MyApp") << false;
        QTest::newRow("empty") << QByteArray("") << QByteArray("") << true;
        // Bytes above 127 never fold: UTF-8 "Ä" and "ä" differ.
        QTest::newRow("UTF-8 letters") << QByteArray("\xc3\x84") << QByteArray("\xc3\xa4") << false;
        // '@' and '`' (0x40, 0x60), like '[' and '{' (0x5b, 0x7b), differ just in bit 0x20, so
        // folding by that bit without checking for a letter would make them equal.
        QTest::newRow("letters next to the ASCII range") << QByteArray("@[") << QByteArray("`{") << false;
    }
    void equalsIgnoringCase()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QCOMPARE(EqualsIgnoringCase(a.constData(), b.constData()), equal);
        // The swapped call puts the shorter text of the "prefix" row on the other side, so running
        // out first is tested for both arguments.
        QCOMPARE(EqualsIgnoringCase(b.constData(), a.constData()), equal);
    }

    void trimBlanks_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("trimmed");
        QTest::newRow("nothing to trim") << QByteArray("a b") << QByteArray("a b");
        QTest::newRow("blanks and tabs") << QByteArray(" \ta b\t ") << QByteArray("a b");
        // Blanks and tabs go from both ends, but CR and LF from the end alone: the leading CR
        // stays.
        QTest::newRow("CR LF at the end only") << QByteArray("\ra\r\n") << QByteArray("\ra");
        QTest::newRow("all blank") << QByteArray(" \t\r\n") << QByteArray("");
    }
    void trimBlanks()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, trimmed);
        QCOMPARE(TrimBlanks(text), trimmed);
        QByteArray buffer = text;
        // This form trims in place and cannot change the size the QByteArray holds, so the next
        // line measures the result anew up to its zero.
        TrimBlanks(buffer.data());
        QCOMPARE(QByteArray(buffer.constData()), trimmed);
    }

    void formatText()
    {
        QCOMPARE(FormatText("BUILDSTART %s", "MyApp"), QByteArray("BUILDSTART MyApp"));
        QCOMPARE(FormatText("%02d.%02d", 7, 5), QByteArray("07.05"));
        QCOMPARE(FormatText("%s", ""), QByteArray());
        // Longer than any fixed buffer the old helpers used.
        const QByteArray longText(5000, 'x');
        QCOMPARE(FormatText("[%s]", longText.constData()), '[' + longText + ']');
    }

    void writeAllWritesEverything()
    {
        int fds[2];
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
        // More than a pipe holds at once, so the writer must come back for the rest.
        const QByteArray data(1 << 20, 'r');
        QByteArray got;
        // The reader must run while WriteAll writes: with nobody draining the full pipe, the write
        // would block forever.
        std::thread reader([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
                got.append(buffer, n);
        });
        // The result is kept and checked after the join. A failing QVERIFY returns at once, and
        // destroying a thread that was not joined ends the program.
        const bool written = WriteAll(fds[1], data.constData(), size_t(data.size()));
        ::close(fds[1]);
        // The join relies on the close before it: read returns 0 once the write end is closed,
        // which ends the loop. From here on got belongs to this thread alone.
        reader.join();
        ::close(fds[0]);
        QVERIFY(written);
        QCOMPARE(got, data);
        QVERIFY(!WriteAll(fds[1], "x", 1)); // closed
    }
};

QTEST_GUILESS_MAIN(TestText)
#include "tst_text.moc"
