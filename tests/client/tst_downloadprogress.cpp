// The download's progress in words, and the console's line of it: how often it is written, and
// how it looks on a terminal and elsewhere.
#include "client/core/downloadprogress.h"

#include <QTest>

#include <cstdio>

using namespace ryx;

namespace {

// The arguments of one ConsoleProgress::Show() call. A `total` of 0 stands for a size that is not
// known, as in the "no total known" row below.
struct Call
{
    qint64 bytes, total, elapsedMs;
    bool ended;
};

// What the console's line writes for `calls`.
QByteArray Written(bool terminal, bool shown, const QList<Call>& calls)
{
    // std::tmpfile() opens for update and deletes the file on fclose(), so nothing is left to tidy
    // up.
    std::FILE* stream = std::tmpfile();
    // The text returned matches no expected value, so the row fails with a readable reason.
    if (stream == nullptr)
        return "no temporary file";
    ConsoleProgress progress(stream, terminal, shown);
    for (const Call& call : calls)
        progress.Show(call.bytes, call.total, call.elapsedMs, call.ended);
    // On an update stream C requires a repositioning between writing and reading. It also flushes
    // what Show() left in the buffer.
    std::rewind(stream);
    QByteArray text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;)
        text.append(buffer, qsizetype(n));
    std::fclose(stream);
    return text;
}

constexpr qint64 MiB = 1024 * 1024;

} // namespace

// Lets QList<Call> be a test data column. It has to stand at global scope, after Call is defined.
Q_DECLARE_METATYPE(QList<Call>)

class TestDownloadProgress : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void consoleLine_data();
    void consoleLine();
};

void TestDownloadProgress::text_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("expected");
    QTest::newRow("start") << qint64(0) << 4 * MiB << qint64(0) << "0.0 MiB of 4.0 MiB (0 %)";
    // The percentage is cut, not rounded: 1.5 of 4 MiB is 37.5 %, shown as 37. The rate is 1.5 MiB
    // / 0.5 s = 3.0 MiB/s.
    QTest::newRow("under way") << 3 * MiB / 2 << 4 * MiB << qint64(500) << "1.5 MiB of 4.0 MiB (37 %), 3.0 MiB/s";
    QTest::newRow("done") << 4 * MiB << 4 * MiB << qint64(400) << "4.0 MiB of 4.0 MiB (100 %), 10.0 MiB/s";
    // Without a total both the "of" part and the percentage are left out.
    QTest::newRow("no total known") << 2 * MiB << qint64(0) << qint64(1000) << "2.0 MiB, 2.0 MiB/s";
    // 5 of 4 MiB would be 125 %; the figure stops at 100. With no time elapsed there is no rate to
    // divide out, so none is shown.
    QTest::newRow("more than the total") << 5 * MiB << 4 * MiB << qint64(0) << "5.0 MiB of 4.0 MiB (100 %)";
}

void TestDownloadProgress::text()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, total);
    QFETCH(qint64, elapsedMs);
    QTEST(DownloadProgressText(bytes, total, elapsedMs), "expected");
}

void TestDownloadProgress::consoleLine_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QList<Call>>("calls");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray prefix = "Downloading the new client: ";
    // Every 200 ms for 2.5 s, then the end.
    QList<Call> download;
    // Thirteen calls at a steady 1 MiB/s. Only those at 0, 1000 and 2000 ms reach the output; 2400
    // ms is less than a second after the last line.
    for (qint64 ms = 0; ms <= 2400; ms += 200)
        download << Call{ms * MiB / 1000, 4 * MiB, ms, false};
    // The end is written although only 500 ms have passed since the line at 2000 ms. 4 MiB in 2.5
    // s gives 1.6 MiB/s.
    download << Call{4 * MiB, 4 * MiB, 2500, true};
    const QByteArray line0 = prefix + "0.0 MiB of 4.0 MiB (0 %)";
    const QByteArray line1 = prefix + "1.0 MiB of 4.0 MiB (25 %), 1.0 MiB/s";
    const QByteArray line2 = prefix + "2.0 MiB of 4.0 MiB (50 %), 1.0 MiB/s";
    const QByteArray end = prefix + "4.0 MiB of 4.0 MiB (100 %), 1.6 MiB/s";
    QTest::newRow("not shown") << false << false << download << QByteArray();
    QTest::newRow("asked for, no terminal: a line a second and the end")
        << false << true << download << line0 + "\n" + line1 + "\n" + line2 + "\n" + end + "\n";
    // Each write is "\r", the text and "\033[K", which clears what a longer earlier text left
    // behind. Only the end adds a newline.
    QTest::newRow("terminal: one line rewritten")
        << true << true << download
        << "\r" + line0 + "\033[K\r" + line1 + "\033[K\r" + line2 + "\033[K\r" + end + "\033[K\n";
    // A second download starts its line anew, at once.
    QTest::newRow("two downloads")
        << false << true
        << QList<Call>{{0, 100, 0, false}, {100, 100, 10, true}, {0, 100, 0, false}, {50, 100, 20, true}}
        << prefix + "0.0 MiB of 0.0 MiB (0 %)\n" + prefix + "0.0 MiB of 0.0 MiB (100 %), 0.0 MiB/s\n" + prefix +
               "0.0 MiB of 0.0 MiB (0 %)\n" + prefix + "0.0 MiB of 0.0 MiB (50 %), 0.0 MiB/s\n";
}

void TestDownloadProgress::consoleLine()
{
    QFETCH(bool, terminal);
    QFETCH(bool, shown);
    QFETCH(QList<Call>, calls);
    QTEST(Written(terminal, shown, calls), "expected");
}

// No GUI is needed, so a QCoreApplication is enough. The .moc include below is needed because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestDownloadProgress)
#include "tst_downloadprogress.moc"
