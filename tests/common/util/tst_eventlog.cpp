/*
 * Exercises the event log, in which one AddEvent call can feed two outputs: a list of lines held
 * by a sink and a text file in the program folder. The log is a single shared instance, so init
 * points it at a fresh folder, sink and setting for each test, and cleanup detaches them again.
 * The thread that calls AddEvent writes the file itself, while the sink gets lines from other
 * threads only when the interface thread handles them. The tests with worker threads therefore
 * join first and then either run the event loop or log a line directly.
 */
#include "common/util/eventlog.h"
#include "support/recorders.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace ryx;
using namespace ryx::test;

namespace {

// Day, month and year with dots, a blank, then the time to the second. The anchors reject text
// before or after it.
const QRegularExpression kTimeText(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d$"));
// Group 1 is whatever follows the first separator after the time, so a text that contains " - "
// itself is still captured whole.
const QRegularExpression kFileLine(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d - (.*)$"));

} // namespace

class TestEventLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listSettlesAt257Lines();
    void timeTextHasTheDayFirstFormat();
    void fileLinesFollowWriteLogAndToFile_data();
    void fileLinesFollowWriteLogAndToFile();
    void firstFileLineCreatesTheFile();
    void existingFileIsAppended();
    void controlCharactersCannotForgeFileLines();
    void writeLogIsReadAtEveryCall();
    void unopenableFileIsRetriedAtTheNextLine();
    void reopenStartsANewFileAfterRotation();
    void withoutSinkNothingIsRecorded();
    void otherThreadLinesArriveInOrderWithoutWaiting();
    void interfaceThreadLineComesAfterHandedOverLines();
    void twoThreadsWriteWholeLinesInOneOrder();
    void removedSinkGetsNoHandedOverLines();

private:
    // The log is given only the folder; the file name is its own choice and is repeated here.
    QString LogPath() const { return m_dir->filePath(QStringLiteral("RyxServer.log")); }
    QStringList FileLines() const;
    void Drain() { QCoreApplication::processEvents(); }

    // Replaced in init, which deletes the folder of the previous test together with its log file.
    QScopedPointer<QTemporaryDir> m_dir;
    RecordingSink m_sink;
    // Atomic because the provider given to the log reads it, and some tests log from worker
    // threads.
    std::atomic<bool> m_writeLog{true};
};

// Folder and setting are in place before the sink is registered, because the log records nothing
// while it has no sink. The fresh RecordingSink drops the lines of the previous test.
void TestEventLog::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_sink = RecordingSink();
    m_writeLog = true;
    EventLog& log = EventLog::Instance();
    log.SetProgramFolder(m_dir->path());
    log.SetWriteLogProvider([this] { return m_writeLog.load(); });
    log.SetSink(&m_sink);
}

// The sink goes first, so nothing more is recorded while the rest is taken down. The file is
// closed before the next init deletes its folder, and the provider is cleared because it captures
// this object. Drain then runs calls still queued by worker threads, which could otherwise reach
// the sink of the next test.
void TestEventLog::cleanup()
{
    EventLog& log = EventLog::Instance();
    log.SetSink(nullptr);
    log.CloseLogFile();
    log.SetWriteLogProvider({});
    Drain();
}

// Each line ends in a newline, so the split leaves one empty piece at the end: "a\nb\n" gives "a",
// "b" and "", and the last is removed. A file that is missing and one that is empty both give an
// empty list.
QStringList TestEventLog::FileLines() const
{
    QFile file(LogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void TestEventLog::listSettlesAt257Lines()
{
    // Of 300 lines the list keeps the newest 257, so the oldest 300 - 257 = 43 are gone, events 0
    // to 42, and event 43 comes first.
    for (int i = 0; i < 300; ++i)
        AddEvent(QStringLiteral("event %1").arg(i), false);
    QCOMPARE(m_sink.LineCount(), 257);
    QCOMPARE(m_sink.lines.first(), QStringLiteral("event 43"));
    QCOMPARE(m_sink.lines.last(), QStringLiteral("event 299"));
    // Checks that no line is missing or moved in between: index 1 has to be event 44 and index 256
    // event 299.
    for (int i = 1; i < m_sink.lines.size(); ++i)
        QCOMPARE(m_sink.lines[i], QStringLiteral("event %1").arg(43 + i));
}

void TestEventLog::timeTextHasTheDayFirstFormat()
{
    const QDateTime before = QDateTime::currentDateTime();
    const QString text = EventLog::TimeText();
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY2(kTimeText.match(text).hasMatch(), qPrintable(text));
    const QDateTime parsed = QDateTime::fromString(text, QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    QVERIFY(parsed.isValid());
    // The text has whole seconds only, so the earlier time is cut down to its second first. Taken
    // at 31.400 s, it would otherwise be later than the parsed 31.000 s although the text is
    // right.
    QVERIFY(parsed >= before.addMSecs(-before.time().msec()));
    QVERIFY(parsed <= after);

    AddEvent("stamped", false);
    QVERIFY(kTimeText.match(m_sink.times.last()).hasMatch());
}

void TestEventLog::fileLinesFollowWriteLogAndToFile_data()
{
    QTest::addColumn<bool>("writeLog");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<bool>("written");
    QTest::newRow("setting on, line for the file") << true << true << true;
    QTest::newRow("setting on, line for the list only") << true << false << false;
    QTest::newRow("setting off, line for the file") << false << true << false;
    QTest::newRow("setting off, line for the list only") << false << false << false;
}

void TestEventLog::fileLinesFollowWriteLogAndToFile()
{
    QFETCH(bool, writeLog);
    QFETCH(bool, toFile);
    QFETCH(bool, written);
    m_writeLog = writeLog;
    AddEvent(QStringLiteral("the line"), toFile);
    // The list receives the line in every row; only the file depends on the two flags, and it is
    // not even created unless both are set.
    QCOMPARE(m_sink.lines, QStringList{QStringLiteral("the line")});
    QCOMPARE(QFile::exists(LogPath()), written);
}

void TestEventLog::firstFileLineCreatesTheFile()
{
    AddEvent("Server started", true);
    QFile file(LogPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // The file has to carry the very time the list was given, not one taken a moment later.
    const QByteArray expected = m_sink.times.last().toUtf8() + " - Server started\n";
    QCOMPARE(content, expected);
    // The final newline is cut off, since the pattern describes one line without its end.
    QVERIFY(kFileLine.match(QString::fromUtf8(content.chopped(1))).hasMatch());
}

void TestEventLog::existingFileIsAppended()
{
    {
        // The inner block closes this handle, which flushes the earlier line to disk before the
        // log opens the same file.
        QFile file(LogPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier line\n");
    }
    AddEvent("one", true);
    AddEvent("two", true);
    const QStringList lines = FileLines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("earlier line"));
    QCOMPARE(kFileLine.match(lines[1]).captured(1), QStringLiteral("one"));
    QCOMPARE(kFileLine.match(lines[2]).captured(1), QStringLiteral("two"));
}

void TestEventLog::controlCharactersCannotForgeFileLines()
{
    // A login name sent by a client ends up in event lines; its line break must not start a
    // line of its own in the file. The list keeps the text as it came.
    const QString text = QStringLiteral("user x\r\n17.12.2026 10:43:31 - anna - user authorized is logging...");
    AddEvent(text, true);
    const QStringList lines = FileLines();
    QCOMPARE(lines.size(), 1);
    // Carriage return and newline become one blank each, hence the two blanks after "user x". The
    // time text that follows them stays inside the captured text of the one line.
    QCOMPARE(kFileLine.match(lines[0]).captured(1),
             QStringLiteral("user x  17.12.2026 10:43:31 - anna - user authorized is logging..."));
    QCOMPARE(m_sink.lines.last(), text);
    // The literal is split after \x01 because the letter c is a hex digit and would be read as
    // part of the escape. The tab is kept, while 0x01 and 0x7f each turn into a blank.
    QCOMPARE(EventLog::OneLine(QStringLiteral("a\tb\x01"
                                              "c\x7f")),
             QStringLiteral("a\tb c "));
}

void TestEventLog::writeLogIsReadAtEveryCall()
{
    AddEvent("kept", true);
    // The setting changes with no call to the log, so a value remembered from the first line would
    // let the second one into the file.
    m_writeLog = false;
    AddEvent("not kept", true);
    m_writeLog = true;
    AddEvent("kept again", true);
    const QStringList lines = FileLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(kFileLine.match(lines[0]).captured(1), QStringLiteral("kept"));
    QCOMPARE(kFileLine.match(lines[1]).captured(1), QStringLiteral("kept again"));
    QCOMPARE(m_sink.LineCount(), 3);
}

void TestEventLog::unopenableFileIsRetriedAtTheNextLine()
{
    // The folder does not exist yet, so opening the file fails until mkdir below. The slash
    // appended to it must not show up doubled in the message.
    const QString folder = m_dir->filePath(QStringLiteral("later"));
    EventLog::Instance().SetProgramFolder(folder + QLatin1Char('/'));
    AddEvent("lost from the file", true);
    AddEvent("lost too", true);
    // The list says once that the file cannot be written, and why.
    QCOMPARE(m_sink.lines.size(), 3);
    QCOMPARE(m_sink.lines[0], QStringLiteral("lost from the file"));
    QVERIFY2(
        m_sink.lines[1].startsWith(QStringLiteral("Cannot write the event log file %1/RyxServer.log: ").arg(folder)),
        qPrintable(m_sink.lines[1]));
    QCOMPARE(m_sink.lines[2], QStringLiteral("lost too"));
    // From here on the file can be opened, and the next line has to reach it without any call that
    // resets the log.
    QVERIFY(QDir().mkdir(folder));
    AddEvent("reaches the file", true);
    QFile file(folder + QStringLiteral("/RyxServer.log"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(file.readAll());
    QVERIFY(content.endsWith(QStringLiteral(" - reaches the file\n")));
    // One newline means one line: the two earlier events are not written later on.
    QCOMPARE(content.count(QLatin1Char('\n')), 1);
}

void TestEventLog::reopenStartsANewFileAfterRotation()
{
    AddEvent("before rotation", true);
    const QString rotated = m_dir->filePath(QStringLiteral("RyxServer.log.1"));
    // On a POSIX system an open file follows its rename, so without the reopen the next line would
    // still go to the rotated file.
    QVERIFY(QFile::rename(LogPath(), rotated));
    EventLog::Instance().ReopenLogFile();
    AddEvent("after rotation", true);
    const QStringList lines = FileLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(kFileLine.match(lines[0]).captured(1), QStringLiteral("after rotation"));
    QFile old(rotated);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QVERIFY(old.readAll().endsWith(" - before rotation\n"));
}

void TestEventLog::withoutSinkNothingIsRecorded()
{
    // Tries both ways into the log without a sink, a direct call and one from another thread.
    // Registering the sink again and draining once more shows that nothing was kept back for
    // later.
    EventLog::Instance().SetSink(nullptr);
    AddEvent("nowhere", true);
    std::thread([] { AddEvent("nowhere either", true); }).join();
    Drain();
    EventLog::Instance().SetSink(&m_sink);
    Drain();
    QVERIFY(m_sink.lines.isEmpty());
    QVERIFY(!QFile::exists(LogPath()));
}

void TestEventLog::otherThreadLinesArriveInOrderWithoutWaiting()
{
    // The interface thread is busy in join(): a caller that waited for it would never finish.
    std::thread worker([] {
        for (int i = 0; i < 50; ++i)
            EventLog::Instance().AddEvent(QByteArray("worker " + QByteArray::number(i)).constData(), true);
    });
    worker.join();
    // The event loop has not run since the thread started, so all 50 lines are still waiting for
    // the interface thread.
    QCOMPARE(m_sink.LineCount(), 0);
    QCOMPARE(FileLines().size(), 50); // the calling thread writes the file itself

    // QTRY_COMPARE processes events while it waits, and that is what delivers the lines.
    QTRY_COMPARE(m_sink.LineCount(), 50);
    for (int i = 0; i < 50; ++i)
        QCOMPARE(m_sink.lines[i], QStringLiteral("worker %1").arg(i));
}

void TestEventLog::interfaceThreadLineComesAfterHandedOverLines()
{
    // Joining first guarantees that both lines are handed over before the direct one is logged.
    std::thread([] {
        AddEvent(QStringLiteral("handed over 1"), false);
        AddEvent(QStringLiteral("handed over 2"), false);
    }).join();
    AddEvent(QStringLiteral("direct"), false);
    // Shown at once, without the event loop, and after the lines handed over before it.
    const QStringList expected{QStringLiteral("handed over 1"), QStringLiteral("handed over 2"),
                               QStringLiteral("direct")};
    QCOMPARE(m_sink.lines, expected);
    // The direct call has already delivered the waiting lines; running the loop afterwards must
    // not show them a second time.
    Drain();
    QCOMPARE(m_sink.lines, expected);
}

void TestEventLog::twoThreadsWriteWholeLinesInOneOrder()
{
    constexpr int perThread = 120;
    std::atomic<int> ready{0};
    auto writer = [&ready](char name) {
        // Each thread counts itself in and spins until the other has done so, which makes the two
        // loops overlap instead of running one after the other.
        ++ready;
        while (ready.load() < 2) {
        }
        // The tail of 40 equal letters makes a mixed line visible: a foreign letter or a wrong
        // length fails the comparison of the third word.
        for (int i = 0; i < perThread; ++i)
            AddEvent(QStringLiteral("%1 %2 %3").arg(QChar::fromLatin1(name)).arg(i).arg(QString(40, QLatin1Char(name))),
                     true);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    QTRY_COMPARE(m_sink.LineCount(), 2 * perThread);

    QStringList fileTexts;
    for (const QString& line : FileLines()) {
        const QRegularExpressionMatch match = kFileLine.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        fileTexts.append(match.captured(1));
    }
    // List and file saw the calls in the same order, each thread's lines in its own order.
    QCOMPARE(fileTexts, m_sink.lines);
    // The number expected next from each thread, a at index 0 and b at index 1. The threads may
    // interleave in any way, but each has to count from 0 to 119 without a gap.
    int next[2] = {0, 0};
    for (const QString& text : m_sink.lines) {
        const QStringList parts = text.split(QLatin1Char(' '));
        QCOMPARE(parts.size(), 3);
        const int who = parts[0] == QLatin1String("a") ? 0 : 1;
        QCOMPARE(parts[1].toInt(), next[who]++);
        QCOMPARE(parts[2], QString(40, parts[0][0]));
    }
    QCOMPARE(next[0], perThread);
    QCOMPARE(next[1], perThread);
}

void TestEventLog::removedSinkGetsNoHandedOverLines()
{
    // The line is handed over but not yet delivered when the sink is removed, so the loop run
    // after that has to drop it.
    std::thread([] { AddEvent(QStringLiteral("for a closed view"), false); }).join();
    EventLog::Instance().SetSink(nullptr);
    Drain();
    QVERIFY(m_sink.lines.isEmpty());
    // The log keeps working once a list is registered again.
    EventLog::Instance().SetSink(&m_sink);
    AddEvent(QStringLiteral("new view"), false);
    QCOMPARE(m_sink.lines, QStringList{QStringLiteral("new view")});
}

QTEST_GUILESS_MAIN(TestEventLog)
#include "tst_eventlog.moc"
