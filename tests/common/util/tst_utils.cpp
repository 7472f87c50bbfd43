/*
 * Checks helpers that search text, split paths and tokens, copy with a limit, look up files by
 * wildcard and create folder chains. The text tests run from tables of inputs and expected
 * positions, lengths or strings. The file tests build a new temporary folder per run, pass the
 * encoded path to the helper, and compare its result with the files, folders or output variables
 * it left. One test changes the current folder of the whole process and must put it back for the
 * tests that follow.
 */
#include "common/util/utils.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <utime.h>

using namespace ryx;

class TestUtils : public QObject
{
    Q_OBJECT

private slots:
    void findCharForward_data();
    void findCharForward();
    void findCharBackward_data();
    void findCharBackward();
    void extractPathParts_data();
    void extractPathParts();
    void tokens_data();
    void tokens();
    void copyCut_data();
    void copyCut();

    void getFileInfo_data();
    void getFileInfo();
    void getFileInfoLeavesOutputsWhenNothingMatches();
    void createFolderPath_data();
    void createFolderPath();
    void createFolderPathTwiceGivesCreatedThenExisted();
};

// The result counts from the beginning of the text, not from start: in "abcb" a search from 2
// gives 3. A start outside the text gives -1, just like a character that is absent.
void TestUtils::findCharForward_data()
{
    QTest::addColumn<int>("ch");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("expected");
    QTest::newRow("first occurrence") << int('b') << QByteArray("abcb") << 0 << 1;
    QTest::newRow("at the start position") << int('b') << QByteArray("abcb") << 1 << 1;
    QTest::newRow("after the start position") << int('b') << QByteArray("abcb") << 2 << 3;
    QTest::newRow("start at the length") << int('x') << QByteArray("abc") << 3 << -1;
    QTest::newRow("start beyond the length") << int('a') << QByteArray("abc") << 7 << -1;
    QTest::newRow("negative start") << int('a') << QByteArray("abc") << -1 << -1;
    QTest::newRow("absent") << int('z') << QByteArray("abc") << 0 << -1;
    QTest::newRow("terminating zero never found") << 0 << QByteArray("abc") << 0 << -1;
    // The byte 0xe9 is 233, which as a signed char is 233 - 256 = -23. So -23 finds it, and the
    // unsigned value in the next row does not.
    QTest::newRow("high byte as signed char") << -23 << QByteArray("a\xe9") << 0 << 1;
    QTest::newRow("high byte as unsigned value") << 0xe9 << QByteArray("a\xe9") << 0 << -1;
}

void TestUtils::findCharForward()
{
    QFETCH(int, ch);
    QFETCH(QByteArray, text);
    QFETCH(int, start);
    QFETCH(int, expected);
    QCOMPARE(FindCharForward(ch, text.constData(), start), expected);
}

// The limit is the number of leading characters to search, with 0 standing for the whole text. In
// D:\a\b the backslashes are at 2 and 4: limit 3 covers positions 0 to 2 and gives 2, limit 6
// covers the full length and gives 4. A limit above the length gives -1 and is not cut down to
// fit.
void TestUtils::findCharBackward_data()
{
    QTest::addColumn<int>("ch");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("expected");
    QTest::newRow("whole text with limit 0") << int('\\') << QByteArray("D:\\a\\b") << 0 << 4;
    QTest::newRow("first three characters") << int('\\') << QByteArray("D:\\a\\b") << 3 << 2;
    QTest::newRow("limit beyond the length") << int('\\') << QByteArray("D:\\a\\b") << 10 << -1;
    QTest::newRow("limit at the length") << int('\\') << QByteArray("D:\\a\\b") << 6 << 4;
    QTest::newRow("empty text") << int('a') << QByteArray("") << 0 << -1;
    QTest::newRow("absent") << int('/') << QByteArray("abc") << 0 << -1;
    // Limit 2 covers positions 0 and 1, and the c is at 2.
    QTest::newRow("only after the limit") << int('c') << QByteArray("abc") << 2 << -1;
}

void TestUtils::findCharBackward()
{
    QFETCH(int, ch);
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    QFETCH(int, expected);
    QCOMPARE(FindCharBackward(ch, text.constData(), limit), expected);
}

// The digits in the selector pick the parts: 1 the folder with its closing separator, 2 the base
// name, 3 the extension with its dot. The parts come out in path order whatever the order of the
// digits, and a character that names no part adds nothing.
void TestUtils::extractPathParts_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("selector");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("folder and base name")
        << QByteArray("D:\\tools\\RyxServer.hlp") << QByteArray("12") << QByteArray("D:\\tools\\RyxServer");
    QTest::newRow("folder keeps its separator")
        << QByteArray("D:\\tools\\RyxServer.hlp") << QByteArray("1") << QByteArray("D:\\tools\\");
    QTest::newRow("file name with extension")
        << QByteArray("D:\\tools\\RyxServer.hlp") << QByteArray("23") << QByteArray("RyxServer.hlp");
    QTest::newRow("selector order does not matter")
        << QByteArray("D:\\tools\\RyxServer.hlp") << QByteArray("31") << QByteArray("D:\\tools\\.hlp");
    QTest::newRow("no extension") << QByteArray("archive") << QByteArray("3") << QByteArray("");
    QTest::newRow("dot file has no base name") << QByteArray(".profile") << QByteArray("2") << QByteArray("");
    QTest::newRow("dot file is all extension") << QByteArray(".profile") << QByteArray("3") << QByteArray(".profile");
    // The search for the extension must not go past the last separator, or ".old\file" would be
    // taken for one.
    QTest::newRow("dot in the folder part") << QByteArray("D:\\dir.old\\file") << QByteArray("3") << QByteArray("");
    QTest::newRow("POSIX path") << QByteArray("/usr/bin/RyxClient.$$$") << QByteArray("2") << QByteArray("RyxClient");
    QTest::newRow("drive colon ends the folder") << QByteArray("D:name.txt") << QByteArray("1") << QByteArray("D:");
    QTest::newRow("no part selected") << QByteArray("/a/b.c") << QByteArray("x") << QByteArray("");
    // The base name has 300 characters and the result keeps the first 259, without reporting the
    // cut.
    QTest::newRow("result cut to 259") << QByteArray(300, 'n') << QByteArray("2") << QByteArray(259, 'n');
}

void TestUtils::extractPathParts()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, selector);
    QFETCH(QByteArray, expected);
    QCOMPARE(ExtractPathParts(path.constData(), selector.constData()), expected);
}

// Tokens count from 1. The start is -1 when the text has fewer tokens than asked for, but 0 for
// empty text, for n below one and for a quote left open before the wanted token. In those rows a
// start of 0 does not mean that a token was found; the length 0 from GetToken shows the
// difference.
void TestUtils::tokens_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("quoteMode");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("start");
    const QByteArray plain("abc def ghi");
    QTest::newRow("plain first") << plain << 1 << 0 << QByteArray("abc") << 0;
    QTest::newRow("plain second") << plain << 2 << 0 << QByteArray("def") << 4;
    QTest::newRow("plain third") << plain << 3 << 0 << QByteArray("ghi") << 8;
    QTest::newRow("plain beyond the last") << plain << 4 << 0 << QByteArray() << -1;
    const QByteArray quoted("-u 'john smith' -p x");
    QTest::newRow("quoted text first") << quoted << 1 << 1 << QByteArray("-u") << 0;
    // The token comes without its quotes, but the start is that of the opening quote: 3, not 4.
    // Start plus length is therefore 13, while the closing quote is at 14.
    QTest::newRow("quoted text is one token") << quoted << 2 << 1 << QByteArray("john smith") << 3;
    QTest::newRow("after a quoted token") << quoted << 3 << 1 << QByteArray("-p") << 16;
    QTest::newRow("last after a quoted token") << quoted << 4 << 1 << QByteArray("x") << 19;
    QTest::newRow("quotes ignored without quote mode") << quoted << 2 << 0 << QByteArray("'john") << 3;
    QTest::newRow("double quote ends a plain token") << QByteArray("a\"b c") << 1 << 0 << QByteArray("a") << 0;
    // The quote at 1 ends the token "a", and the b behind it is not counted as a token of its own.
    // The second token is the c at 4.
    QTest::newRow("double quote hides the rest") << QByteArray("a\"b c") << 2 << 0 << QByteArray("c") << 4;
    QTest::newRow("double-quoted token") << QByteArray("x \"two words\"") << 2 << 1 << QByteArray("two words") << 2;
    QTest::newRow("tabs and line ends separate") << QByteArray("\t a\r\nb") << 2 << 0 << QByteArray("b") << 5;
    QTest::newRow("trailing separators") << QByteArray("abc  ") << 2 << 0 << QByteArray() << -1;
    QTest::newRow("empty text") << QByteArray("") << 1 << 0 << QByteArray() << 0;
    QTest::newRow("n below one") << plain << 0 << 0 << QByteArray() << 0;
    QTest::newRow("unclosed quote while counting") << QByteArray("'open x y") << 2 << 1 << QByteArray() << 0;
}

void TestUtils::tokens()
{
    QFETCH(QByteArray, text);
    QFETCH(int, n);
    QFETCH(int, quoteMode);
    QFETCH(QByteArray, token);
    QFETCH(int, start);
    // No token is longer than the text, so its size plus one for the zero is enough. The '#'
    // filling makes a forgotten zero show up, even where the expected token is empty.
    QByteArray buffer(text.size() + 1, '#');
    QCOMPARE(GetToken(text.constData(), buffer.data(), nullptr, n, quoteMode), static_cast<int>(token.size()));
    QCOMPARE(QByteArray(buffer.constData()), token);
    // FindToken gets the same arguments as GetToken, so the two must agree on how tokens are
    // counted. With null as the separator argument, blanks, tabs, CR and LF separate.
    QCOMPARE(FindToken(text.constData(), nullptr, n, quoteMode), start);
}

// The capacity includes the terminating zero: with 4, "abcdef" is cut to three characters and a
// zero.
void TestUtils::copyCut_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("fits") << QByteArray("abc") << 8 << QByteArray("abc");
    QTest::newRow("exactly fits with its zero") << QByteArray("abc") << 4 << QByteArray("abc");
    QTest::newRow("cut") << QByteArray("abcdef") << 4 << QByteArray("abc");
    QTest::newRow("room for the zero only") << QByteArray("abc") << 1 << QByteArray("");
}

void TestUtils::copyCut()
{
    QFETCH(QByteArray, source);
    QFETCH(int, capacity);
    QFETCH(QByteArray, expected);
    // The buffer is larger than the highest capacity in the table, 8, so at least 8 filler bytes
    // remain behind it to reveal a write too far.
    QByteArray buffer(16, '#');
    CopyCut(buffer.data(), source.constData(), capacity);
    QCOMPARE(QByteArray(buffer.constData()), expected);
    QCOMPARE(buffer.mid(capacity), QByteArray(16 - capacity, '#')); // nothing written past the capacity
}

// The rows rely on the files that getFileInfo() creates: a size is the length of that file's
// content, so changing one means changing the other.
void TestUtils::getFileInfo_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("found");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("expectedName");
    QTest::newRow("exact name") << "b.log" << true << qint64(5) << "b.log";
    // b.log is created before a.log, so taking the first file created would give size 5 instead of
    // 3.
    QTest::newRow("star picks the first in name order") << "*.log" << true << qint64(3) << "a.log";
    // cc.txt is there as well and must not match, since the question mark stands for one
    // character.
    QTest::newRow("question mark") << "?.txt" << true << qint64(7) << "c.txt";
    QTest::newRow("star in the middle") << "b*g" << true << qint64(5) << "b.log";
    // Read as a character set, this pattern would find a.log and b.log.
    QTest::newRow("bracket is literal") << "[ab].log" << false << qint64(0) << "";
    QTest::newRow("no match") << "*.exe" << false << qint64(0) << "";
    QTest::newRow("missing file") << "none.log" << false << qint64(0) << "";
    QTest::newRow("a folder is not a file") << "sub" << false << qint64(0) << "";
    QTest::newRow("wildcard skips folders") << "s*" << false << qint64(0) << "";
}

void TestUtils::getFileInfo()
{
    QFETCH(QString, pattern);
    QFETCH(bool, found);
    QFETCH(qint64, size);
    QFETCH(QString, expectedName);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QList<QPair<QString, QByteArray>> files{
        {"b.log", "12345"}, {"a.log", "abc"}, {"c.txt", "1234567"}, {"cc.txt", "12"}};
    for (const auto& [name, content] : files) {
        // The file closes at the end of each round, which writes out its content. Were it still
        // open below, a late write could replace the time set there.
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    // A fixed, distinct time for each file shows which one was reported.
    for (int i = 0; i < files.size(); ++i) {
        // The time follows the position in the list: b.log gets 1700000000, a.log 1000 seconds
        // more, c.txt 2000 more. Access and modification time are equal.
        const utimbuf times{1700000000 + i * 1000, 1700000000 + i * 1000};
        QCOMPARE(utime(QFile::encodeName(dir.filePath(files[i].first)).constData(), &times), 0);
    }

    unsigned long gotSize = 0;
    QDateTime gotTime;
    const QByteArray path = QFile::encodeName(dir.filePath(pattern));
    QCOMPARE(GetFileInfo(path.constData(), &gotSize, &gotTime), found);
    if (!found)
        return;
    QCOMPARE(gotSize, static_cast<unsigned long>(size));
    int index = 0;
    // The loop has no end check, so a row with found set must name one of the files in the list.
    while (files[index].first != expectedName)
        ++index;
    QCOMPARE(gotTime, QDateTime::fromSecsSinceEpoch(1700000000 + index * 1000, Qt::UTC));
    // Comparing two QDateTime values compares the moment, not the time zone setting, so UTC needs
    // its own check.
    QCOMPARE(gotTime.timeSpec(), Qt::UTC);
    // Both outputs are optional: with null for each, the call still reports the match.
    QVERIFY(GetFileInfo(path.constData(), nullptr, nullptr));
}

// 77 and the marker time are values no lookup here would produce, so a reset to zero or to an
// invalid time would be noticed as well.
void TestUtils::getFileInfoLeavesOutputsWhenNothingMatches()
{
    QTemporaryDir dir;
    unsigned long size = 77;
    const QDateTime marker = QDateTime::fromSecsSinceEpoch(5, Qt::UTC);
    QDateTime time = marker;
    QVERIFY(!GetFileInfo(QFile::encodeName(dir.filePath("*.none")).constData(), &size, &time));
    QVERIFY(!GetFileInfo("", &size, &time));
    QCOMPARE(size, 77ul);
    QCOMPARE(time, marker);
}

// The results are 2 for created, 1 for already there and 0 for failed. The last column lists each
// folder level that must exist afterwards, relative to the temporary folder.
void TestUtils::createFolderPath_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QStringList>("existing");
    QTest::newRow("three new folders") << "new/a/b" << 2 << QStringList{"new", "new/a", "new/a/b"};
    QTest::newRow("trailing slash") << "t/u/" << 2 << QStringList{"t", "t/u"};
    QTest::newRow("backslashes separate") << "w\\x\\y" << 2 << QStringList{"w", "w/x", "w/x/y"};
    QTest::newRow("mixed separators") << "m/n\\o" << 2 << QStringList{"m", "m/n", "m/n/o"};
    QTest::newRow("doubled separator") << "d//e" << 2 << QStringList{"d", "d/e"};
    // The colon is part of a folder name here and must not be taken for a drive.
    QTest::newRow("colon inside a name") << "c:x/y" << 2 << QStringList{"c:x", "c:x/y"};
    QTest::newRow("existing folder") << "." << 1 << QStringList{};
    QTest::newRow("a file in the way") << "file.txt/sub" << 0 << QStringList{};
    QTest::newRow("below a file") << "file.txt/a/b" << 0 << QStringList{};
}

void TestUtils::createFolderPath()
{
    QFETCH(QString, relative);
    QFETCH(int, expected);
    QFETCH(QStringList, existing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("file.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // The parts are joined as plain text so that trailing, doubled and backward slashes reach the
    // helper unchanged.
    const QByteArray path = QFile::encodeName(dir.path() + QLatin1Char('/') + relative);
    QCOMPARE(CreateFolderPath(path.constData()), expected);
    for (const QString& folder : existing)
        QVERIFY2(QFileInfo(dir.filePath(folder)).isDir(), qPrintable(folder));
}

void TestUtils::createFolderPathTwiceGivesCreatedThenExisted()
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("p/q/r"));
    QCOMPARE(CreateFolderPath(path.constData()), 2);
    QCOMPARE(CreateFolderPath(path.constData()), 1);
    // An empty path and the root leave nothing to create and count as existing.
    QCOMPARE(CreateFolderPath(""), 1);
    QCOMPARE(CreateFolderPath("/"), 1);

    // Network paths: too short is malformed; a well-formed one names a share this system cannot reach.
    QCOMPARE(CreateFolderPath("\\\\server\\share"), -4);
    // The trailing separator adds no folder name, so the path is still too short.
    QCOMPARE(CreateFolderPath("\\\\server\\share\\"), -4);
    QCOMPARE(CreateFolderPath("\\\\server"), -4);
    QCOMPARE(CreateFolderPath("\\\\server\\share\\folder"), 0);

    // A relative path is taken from the current folder.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const int relative = CreateFolderPath("rel/one");
    // The old folder is restored before the result is compared, because a failing QCOMPARE returns
    // at once and would leave later tests in a folder that is about to be deleted.
    QDir::setCurrent(previous);
    QCOMPARE(relative, 2);
    QVERIFY(QFileInfo(dir.filePath("rel/one")).isDir());
}

QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"
