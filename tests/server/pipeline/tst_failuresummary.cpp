/*
 * Checks with fixed lines how build output is cut down to what explains a failure. One table
 * covers which single lines count as errors, another what FailureSummary keeps of a long output,
 * and a third which lines GitErrorLines takes from git's output. The expected summaries are put
 * together from numbered lines by Lines and from gap markers by LeftOut, so each marker's number
 * must agree with the lines missing between its neighbours.
 */
#include "server/pipeline/failuresummary.h"

#include <QTest>

using namespace ryx;

namespace {

// "name from" ... "name to".
QByteArrayList Lines(const char* name, int from, int to)
{
    // Both ends are included: Lines("n", 61, 100) gives 40 lines. If `from` is above `to`, the
    // list is empty.
    QByteArrayList lines;
    for (int i = from; i <= to; ++i)
        lines << QByteArray(name) + ' ' + QByteArray::number(i);
    return lines;
}

// The marker that stands in for a gap, for example "... 60 lines left out ...". The wording is the
// same for a single line.
QByteArray LeftOut(int count)
{
    return "... " + QByteArray::number(count) + " lines left out ...";
}

} // namespace

class TestFailureSummary : public QObject
{
    Q_OBJECT

private slots:
    void errorLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("error");
        // From here on, lines that must count as errors. Upper and lower case "error:" both do,
        // with or without a file before it, and so do make's "***", ninja's "FAILED:" and the
        // linker's "undefined reference".
        QTest::newRow("compiler error") << QByteArray("main.c:3:5: error: expected ';' before '}' token") << true;
        QTest::newRow("compiler fatal error")
            << QByteArray("main.c:1:10: fatal error: nope.h: No such file or directory") << true;
        QTest::newRow("driver error") << QByteArray("collect2: error: ld returned 1 exit status") << true;
        QTest::newRow("upper-case error") << QByteArray("ERROR: 3 tests failed") << true;
        QTest::newRow("make") << QByteArray("make: *** [Makefile:2: all] Error 1") << true;
        QTest::newRow("sub-make") << QByteArray("make[2]: *** [sub/Makefile:5: x.o] Error 1") << true;
        QTest::newRow("make by its path")
            << QByteArray("/usr/bin/gmake: *** No rule to make target 'x'.  Stop.") << true;
        QTest::newRow("ninja") << QByteArray("FAILED: CMakeFiles/app.dir/main.c.o ") << true;
        QTest::newRow("CMake") << QByteArray("CMake Error at CMakeLists.txt:3 (add_executable):") << true;
        QTest::newRow("linker") << QByteArray("main.c:(.text+0x5): undefined reference to `foo'") << true;
        QTest::newRow("git fatal") << QByteArray("fatal: couldn't find remote ref nope") << true;
        QTest::newRow("git error") << QByteArray("error: pathspec 'x' did not match any file(s) known to git") << true;

        // From here on, lines that come close but must not count. "terror:" and "errors:" show
        // that the word must stand alone, "no error here" that the colon is needed, "*** banner
        // ***" that the stars count only from make, and the FAILED row that this word must begin
        // the line.
        QTest::newRow("warning") << QByteArray("main.c:3:5: warning: unused variable 'x'") << false;
        QTest::newRow("note") << QByteArray("main.c:2:1: note: declared here") << false;
        QTest::newRow("error inside a word") << QByteArray("src/terror: no such thing") << false;
        QTest::newRow("errors counted") << QByteArray("Summary: errors: 0") << false;
        QTest::newRow("error without a colon") << QByteArray("no error here") << false;
        QTest::newRow("make with nothing to do") << QByteArray("make: Nothing to be done for 'all'.") << false;
        QTest::newRow("stars of another program") << QByteArray("echo: *** banner ***") << false;
        QTest::newRow("FAILED inside a line") << QByteArray("  test 3 FAILED: see above") << false;
        QTest::newRow("git hint") << QByteArray("hint: use --force") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void errorLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, error);
        QCOMPARE(IsErrorLine(line), error);
    }

    void summary_data()
    {
        QTest::addColumn<QByteArrayList>("input");
        QTest::addColumn<QByteArrayList>("expected");
        const QByteArray error = "main.c:3:5: error: expected ';' before '}' token";

        // Three lines fit into the tail of 40, so nothing is dropped and no marker appears.
        QTest::newRow("short output without error: all of it")
            << QByteArrayList{"a", "b", "c"} << QByteArrayList{"a", "b", "c"};
        // 100 lines less the last 40 leave 60 out, so the tail begins at n 61.
        QTest::newRow("no error: the last 40, marked")
            << Lines("n", 1, 100) << QByteArrayList{LeftOut(60)} + Lines("n", 61, 100);
        QTest::newRow("an error line followed by 100 lines of noise")
            << Lines("n", 1, 10) + QByteArrayList{error} + Lines("n", 11, 110)
            << QByteArrayList{LeftOut(8), "n 9", "n 10", error, "n 11", "n 12", LeftOut(58)} + Lines("n", 71, 110);
        // The output starts with the error, so there is no gap before it and no marker either. n 3
        // to n 60 are the 58 lines left out.
        QTest::newRow("an error on the first line has no context before it")
            << QByteArrayList{error} + Lines("n", 1, 100)
            << QByteArrayList{error, "n 1", "n 2", LeftOut(58)} + Lines("n", 61, 100);
        QTest::newRow("neighbouring errors share their context")
            << Lines("n", 1, 5) + QByteArrayList{"a.c:1: error: one", "n 6", "a.c:2: error: two"} + Lines("n", 7, 100)
            << QByteArrayList{LeftOut(3),          "n 4", "n 5", "a.c:1: error: one", "n 6",
                              "a.c:2: error: two", "n 7", "n 8", LeftOut(52)} +
                   Lines("n", 61, 100);
        QTest::newRow("an error among the last lines is shown once")
            << Lines("n", 1, 50) + QByteArrayList{error} + Lines("n", 51, 60)
            << QByteArrayList{LeftOut(21)} + Lines("n", 22, 50) + QByteArrayList{error} + Lines("n", 51, 60);
        // The first errors win when there are too many. Errors 21 to 25 fall away together with n
        // 1 to n 60, which gives one gap of 5 + 60 = 65.
        QTest::newRow("at most 20 lines of errors and context")
            << Lines("x.c:1: error: e", 1, 25) + Lines("n", 1, 100)
            << Lines("x.c:1: error: e", 1, 20) + QByteArrayList{LeftOut(65)} + Lines("n", 61, 100);

        // Ten errors of five lines each with their context; four fit.
        QByteArrayList groups;
        // Built beside the input: the part of each group that should survive, with the marker
        // before it.
        QByteArrayList picked;
        for (int g = 1; g <= 10; ++g) {
            const QByteArray name = "g" + QByteArray::number(g);
            // Seven lines: three before the error, the error and three after it. With two lines of
            // context on each side, the first and the last of a group are dropped.
            const QByteArrayList group =
                Lines(name + " before", 1, 3) + QByteArrayList{name + ".c:1: error: e"} + Lines(name + " after", 1, 3);
            groups += group;
            if (g <= 4)
                picked += QByteArrayList{LeftOut(g == 1 ? 1 : 2)} + group.mid(1, 5);
        }
        // The last gap holds one line of group 4, the six remaining groups of seven lines (42) and
        // n 1 to n 60, together 103.
        QTest::newRow("at most 20 lines: four errors with their context")
            << groups + Lines("n", 1, 100) << picked + QByteArrayList{LeftOut(1 + 42 + 60)} + Lines("n", 61, 100);

        const QByteArrayList git{"$ git fetch -- /srv/app.git main", "hint: one", "hint: two", "hint: three",
                                 "fatal: refusing to fetch into branch"};
        // Hint lines directly before a fatal line belong to it: all three are kept, although
        // ordinary context would reach back only two. The command line above them is the single
        // line left out.
        QTest::newRow("git's fatal line with its hint lines")
            << git + Lines("n", 1, 100)
            << QByteArrayList{LeftOut(1)} + git.mid(1) + QByteArrayList{"n 1", "n 2", LeftOut(58)} +
                   Lines("n", 61, 100);
    }
    void summary()
    {
        QFETCH(QByteArrayList, input);
        QFETCH(QByteArrayList, expected);
        QCOMPARE(FailureSummary::Of(input), expected);
    }

    void clearStartsAnew()
    {
        // The old error and the 100 lines after it would leave an error block, a gap and a tail.
        // After Clear neither those lines nor their number may show, so one new line gives one
        // line, no marker and a count of 1.
        FailureSummary summary;
        for (const QByteArray& line : QByteArrayList{"a.c:1: error: old"} + Lines("n", 1, 100))
            summary.Add(line);
        summary.Clear();
        summary.Add("new");
        QCOMPARE(summary.Lines(), QByteArrayList{"new"});
        QCOMPARE(summary.Count(), 1);
    }

    void gitErrorLines_data()
    {
        QTest::addColumn<QByteArrayList>("output");
        QTest::addColumn<QByteArrayList>("errors");
        // The plain case: the error line alone is the whole result.
        QTest::newRow("one fatal line") << QByteArrayList{"fatal: couldn't find remote ref nope"}
                                        << QByteArrayList{"fatal: couldn't find remote ref nope"};
        // The line that gives the real cause is no error line by itself but stands before one, so
        // it is kept. The progress line "Cloning into" goes, and so does everything after the last
        // error.
        QTest::newRow("what ssh said before git's line")
            << QByteArrayList{"Cloning into 'out'...",
                              "Host key verification failed.",
                              "fatal: Could not read from remote repository.",
                              "",
                              "Please make sure you have the correct access rights",
                              "and the repository exists."}
            << QByteArrayList{"Host key verification failed.", "fatal: Could not read from remote repository."};
        QTest::newRow("every fatal line")
            << QByteArrayList{"Cloning into 'out'...", "fatal: '/srv/x' does not appear to be a git repository",
                              "fatal: Could not read from remote repository.", "",
                              "Please make sure you have the correct access rights"}
            << QByteArrayList{"fatal: '/srv/x' does not appear to be a git repository",
                              "fatal: Could not read from remote repository."};
        // The "From" and branch lines also stand before an error but only report progress, so they
        // are dropped while the hints stay. The file name and "Aborting" come after the error and
        // are not taken.
        QTest::newRow("hint lines, not git's notes of what it does")
            << QByteArrayList{"From /srv/x",
                              " * branch            HEAD       -> FETCH_HEAD",
                              "hint: one",
                              "hint: two",
                              "error: Your local changes would be overwritten by checkout:",
                              "\tmain.c",
                              "Aborting"}
            << QByteArrayList{"hint: one", "hint: two", "error: Your local changes would be overwritten by checkout:"};
        // Of the four lines before the error the nearest three are kept, so w1 goes.
        QTest::newRow("at most three lines before")
            << QByteArrayList{"w1", "w2", "w3", "w4", "fatal: x"} << QByteArrayList{"w2", "w3", "w4", "fatal: x"};
        // Without an error line the result is empty; the output is not passed on in its place.
        QTest::newRow("no error line") << QByteArrayList{"Cloning into 'out'...", "done."} << QByteArrayList{};
    }
    void gitErrorLines()
    {
        QFETCH(QByteArrayList, output);
        QFETCH(QByteArrayList, errors);
        QCOMPARE(GitErrorLines(output), errors);
    }
};

QTEST_GUILESS_MAIN(TestFailureSummary)
#include "tst_failuresummary.moc"
