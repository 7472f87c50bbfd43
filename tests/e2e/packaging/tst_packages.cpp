// ryx-server and ryx-client as CPack builds them from this tree: what each holds, what the
// server package does at install, and the unpacked programs (dpkg-deb -x into a temporary root)
// serving a build with --dir folders.

#include "support/files.h"
#include "support/frames.h"
#include "support/gitrepo.h"
#include "support/processes.h"
#include "support/toolskip.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace ryx::test;

namespace {

// Builds the two Debian packages with CPack, unpacks both into one temporary root and checks them
// from their file lists and control data down to the running programs. initTestCase does the
// building and unpacking that the other tests rely on; if it fails, Qt Test runs none of them.
// Tools that end by themselves go through RunProgram, which returns exit code and output together,
// while servers are held in a QProcess, awaited by their listening line and stopped with SIGTERM.
// The system-call test compares two sets: what the unit's filter lines let through and what strace
// counted during a real build.
constexpr int WaitMs = 60000;

struct Run
{
    // Stays -1 when the program could not start, ran past WaitMs or died from a signal. A normal
    // exit status lies between 0 and 255, so tests can tell "tool not there" from "tool reported
    // failure".
    int exitCode = -1;
    QByteArray output;
};

// Runs a program to its end. An empty folder keeps the test's own working directory.
Run RunProgram(const QString& program, const QStringList& args, const QString& folder = {})
{
    QProcess process;
    // Merged, so that checks for warnings and error messages need not know which of the two
    // streams a tool writes them to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, args);
    Run run;
    // False for a timeout and also for a program that could not be started. Both leave the default
    // Run, with -1 and no output.
    if (!process.waitForFinished(WaitMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.output = process.readAll();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

QString Deb(const QString& folder, const char* name)
{
    // For example out/ryx-server_<version>_amd64.deb. The one call with three arguments fills all
    // places in a single pass, so a percent sign in the folder's path is not taken for a place.
    return QStringLiteral("%1/%2_%3_amd64.deb").arg(folder, QLatin1String(name), QStringLiteral(RYX_PACKAGE_VERSION));
}

// The text of a file compressed with gzip.
QByteArray Gunzipped(const QString& path)
{
    const Run run = RunProgram("gzip", {"-dc", path});
    // A failed gzip gives an empty array, which the callers then see as a text that does not
    // match.
    return run.exitCode == 0 ? run.output : QByteArray();
}

// The system calls of a group as `systemd-analyze syscall-filter` lists them, groups within
// resolved; `known` caches the groups already asked.
QSet<QByteArray> GroupCalls(const QByteArray& group, QHash<QByteArray, QSet<QByteArray>>& known)
{
    // Groups can share inner groups, so the cache saves starting systemd-analyze again for one
    // already listed.
    if (const auto found = known.constFind(group); found != known.constEnd())
        return *found;
    QSet<QByteArray> calls;
    const Run listed = RunProgram("systemd-analyze", {"syscall-filter", QString::fromLatin1(group)});
    const QList<QByteArray> lines = listed.output.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray word = lines[i].trimmed();
        // Inner groups are listed by name with a leading @ and are resolved by recursion. The
        // other lines are call names, blank lines or # descriptions; trimming takes off the indent
        // that would hide these first characters.
        if (word.startsWith('@'))
            calls += GroupCalls(word, known);
        else if (!word.isEmpty() && !word.startsWith('#'))
            calls.insert(word);
    }
    known.insert(group, calls);
    return calls;
}

// What the SystemCallFilter= lines of `unit` let through, in their order: the first one that
// is no deny list starts the allow list, "~" lines take calls out, later lines put them back.
QSet<QByteArray> AllowedCalls(const QByteArray& unit)
{
    // Sets make the order of the lines count: with "a b", then "~b", the result is {a}; a later
    // line "b" makes it {a, b} again.
    QSet<QByteArray> allowed;
    QHash<QByteArray, QSet<QByteArray>> known;
    for (const QByteArray& line : unit.split('\n')) {
        if (!line.startsWith("SystemCallFilter="))
            continue;
        QByteArray value = line.mid(int(qstrlen("SystemCallFilter=")));
        // One ~ at the start of the value turns the whole line into a deny list, so it is cut off
        // once, before the words are split.
        const bool deny = value.startsWith('~');
        if (deny)
            value.remove(0, 1);
        for (const QByteArray& word : value.simplified().split(' ')) {
            // A word without @ is a single call and stands for itself; only groups need
            // systemd-analyze.
            const QSet<QByteArray> calls = word.startsWith('@') ? GroupCalls(word, known) : QSet<QByteArray>{word};
            deny ? allowed.subtract(calls) : allowed.unite(calls);
        }
    }
    return allowed;
}

// The unpacked server on a free port from `folder`, offering client build 99, a newer one.
struct OfferingServer
{
    QProcess process;
    quint16 port = 0;
    // Everything the server printed while Start waited for it, kept as the message for a failed
    // start.
    QByteArray output;

    // Prepares the folder before starting the program in it, and returns false at the first step
    // that fails. The port goes into the settings and is looked for again in the listening line,
    // so success means that this server is up on this port.
    bool Start(const QString& program, const QString& folder)
    {
        port = FreePort();
        if (port == 0 || !CopyProgram(QStringLiteral(RYX_CLIENT_NEXT_BIN), folder + "/RyxClient") ||
            !WriteFile(folder + "/RyxServer.ini", "[Server]\nPort=" + QByteArray::number(port) +
                                                      "\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=secret\n"))
            return false;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, {"--headless", "--dir", folder});
        return WaitForOutput(process, output, "Server started Listening, Port: " + QByteArray::number(port), WaitMs);
    }
    ~OfferingServer()
    {
        // processId() is 0 for a process that is not running, and kill() with 0 would signal the
        // test's own process group.
        if (process.state() != QProcess::NotRunning)
            ::kill(pid_t(process.processId()), SIGTERM);
        // Waiting here keeps the server from outliving the folder it works in. A server that was
        // never started makes this return at once.
        process.waitForFinished(WaitMs);
    }
};

} // namespace

// The tests share one unpacked tree and write their own files elsewhere. The exception is
// clientUpdateWithoutWritableFolder, which changes folder modes for one run and puts them back.
class TestPackages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fileLists_data();
    void fileLists();
    void serverPackageMakesItsAccountAndFolder();
    void dependsNameTheLibraries_data();
    void dependsNameTheLibraries();
    void documents_data();
    void documents();
    void unitAndLogRotation();
    void unitSecurityScore();
    void unitFilterAllowsWhatBuildsCall();
    void unpackedProgramsBuild();
    void clientUpdateWithoutWritableFolder();

private:
    QString Out() const { return m_dir.filePath("out"); }
    // Both packages are unpacked here, so an installed path such as /usr/bin/RyxServer is found by
    // putting this folder in front of it.
    QString Root() const { return m_dir.filePath("root"); }
    // Holds the packages, the unpacked tree and the tests' scratch files, and removes them with
    // the test object.
    QTemporaryDir m_dir;
};

void TestPackages::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // -B sends the finished packages to the temporary folder, so Deb() cannot pick up one left
    // over from an earlier build.
    const Run cpack = RunProgram(QStringLiteral(RYX_CPACK), {"--config", RYX_CPACK_CONFIG, "-B", Out()});
    QVERIFY2(cpack.exitCode == 0, cpack.output.constData());
    for (const char* name : {"ryx-server", "ryx-client"}) {
        // CPack can succeed and still name a file differently, so the expected name is checked
        // before dpkg-deb is asked to open it.
        QVERIFY2(QFile::exists(Deb(Out(), name)), cpack.output.constData());
        // -x only unpacks the files: it needs no root and runs none of the package's install
        // scripts.
        const Run unpack = RunProgram("dpkg-deb", {"-x", Deb(Out(), name), Root()});
        QVERIFY2(unpack.exitCode == 0, unpack.output.constData());
    }
}

void TestPackages::fileLists_data()
{
    QTest::addColumn<QString>("package");
    QTest::addColumn<QStringList>("files");
    // The expected paths stand in the order QStringList::sort() gives, where capitals come before
    // small letters: README.md.gz before changelog.gz. A new file has to be entered at its sorted
    // place.
    QTest::newRow("ryx-server") << "ryx-server"
                                << QStringList{"./etc/logrotate.d/ryx-server",
                                               "./usr/bin/RyxServer",
                                               "./usr/lib/systemd/system/ryx-server.service",
                                               "./usr/share/bash-completion/completions/RyxServer",
                                               "./usr/share/doc/ryx-server/README.md.gz",
                                               "./usr/share/doc/ryx-server/changelog.gz",
                                               "./usr/share/doc/ryx-server/copyright",
                                               "./usr/share/man/man1/RyxServer.1.gz"};
    QTest::newRow("ryx-client") << "ryx-client"
                                << QStringList{"./usr/bin/RyxClient",
                                               "./usr/share/bash-completion/completions/RyxClient",
                                               "./usr/share/doc/ryx-client/README.md.gz",
                                               "./usr/share/doc/ryx-client/changelog.gz",
                                               "./usr/share/doc/ryx-client/copyright",
                                               "./usr/share/man/man1/RyxClient.1.gz"};
}

void TestPackages::fileLists()
{
    QFETCH(QString, package);
    QFETCH(QStringList, files);
    const Run list = RunProgram("dpkg-deb", {"--contents", Deb(Out(), package.toLatin1().constData())});
    QCOMPARE(list.exitCode, 0);
    QStringList found;
    QStringList modes;
    for (const QByteArray& line : list.output.split('\n')) {
        // A line reads mode, owner/group, size, date, time, path, which makes six fields once the
        // runs of spaces are reduced to one. The blank last line has fewer and folders start with
        // d, so both are passed over.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[0].startsWith('d'))
            continue;
        found << QString::fromUtf8(fields.last());
        modes << QString::fromUtf8(fields[0]);
        // Files owned by the account that built the package would be installed with that owner's
        // number, so root/root is required of each file.
        QCOMPARE(fields[1], QByteArray("root/root"));
    }
    found.sort();
    QCOMPARE(found, files);
    // The programs run for everyone; nothing else is executable.
    for (int i = 0; i < found.size(); ++i)
        QCOMPARE(modes[i], QString(found[i].startsWith("./usr/bin/") ? "-rwxr-xr-x" : "-rw-r--r--"));
    // The man page reads as one.
    const QString page = Root() + found.filter("/man1/").first().mid(1);
    // Groff's complaints about the page come on standard error, which the merged output includes.
    const Run man = RunProgram("man", {"--warnings", "-l", page});
    // -1 is what a machine without man gives; the page is then left unchecked.
    if (man.exitCode != -1)
        QVERIFY2(!man.output.contains("warning:"), man.output.constData());
}

void TestPackages::serverPackageMakesItsAccountAndFolder()
{
    const QString control = m_dir.filePath("control");
    // --control unpacks the maintainer scripts without running them. They are examined as text
    // because running postinst would create an account and a folder on the test machine.
    QCOMPARE(RunProgram("dpkg-deb", {"--control", Deb(Out(), "ryx-server"), control}).exitCode, 0);
    const QByteArray postinst = ReadFile(control + "/postinst");
    QVERIFY(postinst.startsWith("#!/bin/sh\n"));
    QVERIFY(postinst.contains("useradd --system --user-group --home-dir /var/lib/ryx"));
    QVERIFY(postinst.contains("install -d -m 0750 -o ryx -g ryx /var/lib/ryx"));
    // sh -n parses a script and executes nothing, so a syntax error shows up here rather than
    // during an installation.
    QCOMPARE(RunProgram("sh", {"-n", control + "/postinst"}).exitCode, 0);
    QCOMPARE(RunProgram("sh", {"-n", control + "/prerm"}).exitCode, 0);
    // Compared as a whole: a second configuration file in the package would have to be added here
    // too.
    QCOMPARE(ReadFile(control + "/conffiles"), QByteArray("/etc/logrotate.d/ryx-server\n"));
    // Asked for several fields, dpkg-deb puts the name before each value, which the checks below
    // rely on. The pattern for git wants a comma or the line's end after it, so a package such as
    // git-lfs does not count.
    const QByteArray fields =
        RunProgram("dpkg-deb", {"--field", Deb(Out(), "ryx-server"), "Package", "Depends", "Recommends"}).output;
    QVERIFY2(fields.contains("Package: ryx-server\n") && fields.contains("libqt6network6") && fields.contains("passwd"),
             fields.constData());
    // Projects with a GitUrl fetch with git.
    QVERIFY2(QRegularExpression("\nRecommends: (.*, )?git(,|\n)").match(QString::fromUtf8(fields)).hasMatch(),
             fields.constData());
}

// Every library the unpacked programs load comes from a package their Depends name (or one those
// pull in): checked for Qt's, libsodium and the TLS library, which Qt loads itself.
void TestPackages::dependsNameTheLibraries_data()
{
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("program");
    // Also decides the linkage checks: a library listed here must be linked, and one left out must
    // not be, for the two that dependsNameTheLibraries compares both ways.
    QTest::addColumn<QStringList>("needs");
    QTest::newRow("ryx-server") << "ryx-server"
                                << "RyxServer"
                                << QStringList{"libqt6core6", "libqt6network6", "libqt6gui6", "libqt6widgets6",
                                               "libsodium23", "libssl3", "libsystemd0",
                                               // the build records (and the driver Qt loads for them), the web page
                                               "libqt6sql6", "libqt6sql6-sqlite", "libqt6httpserver6",
                                               "libqt6websockets6"};
    QTest::newRow("ryx-client") << "ryx-client"
                                << "RyxClient" << QStringList{"libqt6core6",    "libqt6network6", "libqt6gui6",
                                                              "libqt6widgets6", "libsodium23",    "libssl3"};
}

void TestPackages::dependsNameTheLibraries()
{
    QFETCH(QString, package);
    QFETCH(QString, program);
    QFETCH(QStringList, needs);
    // With a single field asked for, dpkg-deb prints the bare value. Names are searched as
    // substrings, so libssl3 is also found in a name with a suffix, such as libssl3t64.
    const QByteArray depends =
        RunProgram("dpkg-deb", {"--field", Deb(Out(), package.toLatin1().constData()), "Depends"}).output;
    for (const QString& name : std::as_const(needs))
        QVERIFY2(depends.contains(name.toLatin1()), qPrintable(name));
    // ldd lists libraries needed at any depth, while readelf -d below shows only those the program
    // names itself.
    const Run ldd = RunProgram("ldd", {Root() + "/usr/bin/" + program});
    // The program's own needs: Qt's libraries pull in libsystemd for either.
    const Run needed = RunProgram("readelf", {"-d", Root() + "/usr/bin/" + program});
    QCOMPARE(ldd.exitCode, 0);
    for (const char* library : {"libQt6Core", "libQt6Network", "libsodium"})
        QVERIFY(ldd.output.contains(library));
    QCOMPARE(ldd.output.contains("libQt6Widgets"), needs.contains("libqt6widgets6"));
    // For the client both sides have to be false: its list has no libsystemd0, so it may not link
    // libsystemd directly. Without a working readelf this comparison is left out.
    if (needed.exitCode == 0)
        QCOMPARE(needed.output.contains("[libsystemd.so.0]"), needs.contains("libsystemd0"));
}

// Each package's /usr/share/doc folder: the README of this tree, the copyright in Debian's
// format, and a changelog whose newest entry is the package's version.
void TestPackages::documents_data()
{
    QTest::addColumn<QString>("package");
    QTest::newRow("ryx-server") << "ryx-server";
    QTest::newRow("ryx-client") << "ryx-client";
}

void TestPackages::documents()
{
    QFETCH(QString, package);
    const QString doc = Root() + "/usr/share/doc/" + package + "/";
    QFile readme(QStringLiteral(RYX_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    // Compared after unpacking, because the compressed bytes can differ between gzip versions and
    // settings for the same text.
    QCOMPARE(Gunzipped(doc + "README.md.gz"), readme.readAll());
    const QByteArray copyright = ReadFile(doc + "copyright");
    QVERIFY2(copyright.startsWith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
             copyright.constData());
    QVERIFY(copyright.contains("\nFiles: *\nCopyright: "));
    const QByteArray changelog = Gunzipped(doc + "changelog.gz");
    // Both packages carry the changelog of the one source, ryx, so the entry does not start with
    // the package's own name.
    QVERIFY2(changelog.startsWith("ryx (" RYX_PACKAGE_VERSION ") "), changelog.left(80).constData());
    // Without Debian's parser the test ends here, with the newest entry checked as text only.
    if (QStandardPaths::findExecutable("dpkg-parsechangelog").isEmpty())
        return;
    QVERIFY(WriteFile(m_dir.filePath("changelog"), changelog));
    const Run parsed = RunProgram("dpkg-parsechangelog", {"-l", m_dir.filePath("changelog"), "-S", "Version"});
    QCOMPARE(parsed.exitCode, 0);
    QCOMPARE(parsed.output.trimmed(), QByteArray(RYX_PACKAGE_VERSION));
}

void TestPackages::unitAndLogRotation()
{
    const QByteArray unit = ReadFile(Root() + "/usr/lib/systemd/system/ryx-server.service");
    // Each setting is searched with a line break on both sides, so "User=ryx" is not found in
    // "User=ryxadmin" or in a line commented out with #.
    for (const char* line : {"Type=notify", "ExecStart=/usr/bin/RyxServer --headless --dir /var/lib/ryx",
                             "ExecReload=/bin/kill -HUP $MAINPID", "User=ryx", "ProtectSystem=strict",
                             "ReadWritePaths=/var/lib/ryx", "NoNewPrivileges=yes", "LimitNOFILE=65536",
                             "WatchdogSec=120", "SystemCallFilter=setpriority setrlimit fchown"})
        QVERIFY2(unit.contains("\n" + QByteArray(line) + "\n"), line);
    const QByteArray rotate = ReadFile(Root() + "/etc/logrotate.d/ryx-server");
    QVERIFY(rotate.startsWith("# ") && rotate.contains("/var/lib/ryx/RyxServer.log {"));
    // The same signal as the unit's ExecReload sends, so a rotation and a reload reach the server
    // in the same way.
    QVERIFY(rotate.contains("--signal=HUP ryx-server.service"));
}

// What systemd-analyze rates the packaged unit, from 0 (safe) to 10 (exposed): 3.0 at most.
void TestPackages::unitSecurityScore()
{
    if (QStandardPaths::findExecutable("systemd-analyze").isEmpty())
        RYX_SKIP_MISSING_TOOL("systemd-analyze (Debian package systemd), to rate the unit");
    // --offline=true rates the file at the given path, with no need for the service to be
    // installed or systemd to be running.
    const Run rated = RunProgram("systemd-analyze", {"security", "--offline=true", "--no-pager",
                                                     Root() + "/usr/lib/systemd/system/ryx-server.service"});
    // Asked before the rating is read: a systemd-analyze without the option prints no rating, and
    // the test would fail instead of being skipped.
    if (rated.output.contains("unrecognized option"))
        QSKIP("this systemd-analyze cannot rate a unit file offline");
    const QRegularExpressionMatch overall =
        QRegularExpression("Overall exposure level for ryx-server.service: ([0-9.]+) ").match(rated.output);
    QVERIFY2(overall.hasMatch(), rated.output.constData());
    // A line ending in "2.6 OK", for example, gives 2.6 and passes; 3.1 would fail.
    QVERIFY2(overall.captured(1).toDouble() <= 3.0, rated.output.constData());
}

// The unit's system-call filter against what a traced server makes: a login (its hash threads
// lower their priority), a git fetch, a compile through ccache and distcc, a post-build command
// with nice, a reload and the stop. A call outside the filter would fail or end the service.
void TestPackages::unitFilterAllowsWhatBuildsCall()
{
    // The first two tools serve the test itself; the other four do the work of the build that is
    // traced.
    for (const char* tool : {"strace", "systemd-analyze", "cc", "git", "ccache", "distcc"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            RYX_SKIP_MISSING_TOOL(QStringLiteral("%1").arg(tool));
    const QSet<QByteArray> allowed = AllowedCalls(ReadFile(Root() + "/usr/lib/systemd/system/ryx-server.service"));
    // The groups were read: a plain call is in, a privileged one out.
    QVERIFY(allowed.contains("read") && !allowed.contains("reboot"));

    GitRemote remote;
    QVERIFY(remote.Create());
    QVERIFY(!remote.Commit({{"m.c", "int main(void) { return 0; }\n"}}, "one").isEmpty());
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QByteArray work = QFile::encodeName(data.filePath("work"));
    const quint16 port = FreePort();
    QVERIFY(port != 0);
    // The project is set up to cause many kinds of calls in one build: GitUrl for the fetch,
    // Ccache and Distribute with DistccHosts for the wrapped compile, and PostProcessCmd for nice.
    QVERIFY(WriteFile(data.filePath("RyxServer.ini"),
                      "[Server]\nPort=" + QByteArray::number(port) +
                          "\nDistccHosts=localhost\n[Projects]\nId 1=1\n"
                          "Name 1=Traced\nOutPath 1=" +
                          work + "\nGitUrl 1=" + QFile::encodeName(remote.Path("remote.git")) +
                          "\nCompileCmd 1=cc -O2 -o m m.c\nCompiled 1=" + work +
                          "/m\nDistribute 1=1\nCcache 1=1\nPostProcessCmd 1=sh -c \"nice -n 5 true\"\n"
                          "[Users]\nId 1=1\nLogin 1=anna\nPassword 1=secret\nName 1=Anna\n[Rights]\n1-1=1\n"));
    const QString trace = data.filePath("trace.txt");
    QProcess traced;
    traced.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A cache of its own starts empty, so the compiler really runs instead of an earlier result
    // being reused, and the user's cache stays untouched.
    environment.insert("CCACHE_DIR", data.filePath("ccache"));
    traced.setProcessEnvironment(environment);
    // -f follows threads and child processes, whose calls fall under the service's filter as well.
    // -c writes one table of counts to the trace file, and only when the traced program has ended.
    traced.start("strace",
                 {"-f", "-qq", "-c", "-o", trace, Root() + "/usr/bin/RyxServer", "--headless", "--dir", data.path()});
    QByteArray output;
    // Where tracing is not permitted, as in some containers, the listening line does not come and
    // the test is skipped with the output as the reason.
    if (!WaitForOutput(traced, output, "Server started Listening, Port: " + QByteArray::number(port), WaitMs)) {
        traced.kill();
        traced.waitForFinished();
        QSKIP(qPrintable("strace cannot trace here: " + output));
    }
    FramedClient client;
    QVERIFY(client.LogIn(port, "anna", "secret"));
    client.Send("BUILD Traced");
    const QByteArrayList replies = client.Until("BUILDEND");
    // The post-compile step comes last, so this reply shows that the build went all the way and
    // the calls of each step are in the trace.
    QVERIFY2(replies.contains("LOG Post-compile script finished"), replies.join('\n').constData());
    // The server's pid: strace's child.
    const QByteArray children = ReadFile(QStringLiteral("/proc/%1/task/%1/children").arg(traced.processId()));
    // The signals have to go to the server itself, not to strace, whose pid is the one QProcess
    // knows.
    const pid_t server = pid_t(children.trimmed().split(' ').first().toInt());
    // An empty list converts to 0, and kill() with 0 would signal the test's own process group.
    QVERIFY(server > 0);
    QCOMPARE(::kill(server, SIGHUP), 0);
    // The reload has to be finished before SIGTERM follows, or its calls could be missing from the
    // trace.
    QVERIFY(WaitForOutput(traced, output, "Settings reloaded", WaitMs));
    QCOMPARE(::kill(server, SIGTERM), 0);
    QVERIFY(traced.waitForFinished(WaitMs));
    // strace ends with the exit code of the program it traced, so this 0 is the server's.
    QCOMPARE(traced.exitCode(), 0);

    QSet<QByteArray> made;
    for (const QByteArray& line : ReadFile(trace).split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A row such as "12.34 0.000120 10 12 read" has five fields, or six when the errors column
        // is filled; the name is last in both. The heading and the sum are excluded by their last
        // words, the dashed lines by the pattern.
        if (fields.size() >= 5 && fields.last() != "syscall" && fields.last() != "total" &&
            QRegularExpression("^[a-z0-9_]+$").match(QString::fromLatin1(fields.last())).hasMatch())
            made.insert(fields.last());
    }
    // An empty or misread table would pass the subtraction below, so two calls that must have
    // happened are asked for first.
    QVERIFY2(made.contains("setpriority") && made.contains("execve"), ReadFile(trace).constData());
    QSet<QByteArray> outside = made;
    // Only calls made but not allowed count. Calls that are allowed and were not made are no
    // fault.
    outside.subtract(allowed);
    QVERIFY2(outside.isEmpty(), QByteArrayList(outside.begin(), outside.end()).join(' ').constData());
}

void TestPackages::unpackedProgramsBuild()
{
    const QString server = Root() + "/usr/bin/RyxServer";
    const QString client = Root() + "/usr/bin/RyxClient";
    const Run version = RunProgram(server, {"--version"});
    QVERIFY2(version.output.contains("RyxServer 1.0.0.11"), version.output.constData());
    // --dir is taken before the client chooses between console and windows.
    const Run nowhere = RunProgram(client, {"--dir", m_dir.filePath("nowhere")});
    QCOMPARE(nowhere.exitCode, 64);
    QVERIFY2(nowhere.output.contains("RyxClient: --dir " + QFile::encodeName(m_dir.filePath("nowhere")) +
                                     " is not a folder"),
             nowhere.output.constData());

    // Server and client get a folder each, so neither can find its settings by way of the other's.
    QTemporaryDir data;
    QTemporaryDir clientData;
    QVERIFY(data.isValid() && clientData.isValid());
    const QByteArray work = QFile::encodeName(data.filePath("work"));
    QVERIFY(QDir().mkpath(data.filePath("work")));
    const quint16 port = FreePort();
    QVERIFY(port != 0);
    QVERIFY(WriteFile(
        data.filePath("RyxServer.ini"),
        "[Server]\nPort=" + QByteArray::number(port) + "\n[Projects]\nId 1=1\nName 1=Packed\nOutPath 1=" + work +
            "\nCompileCmd 1=sh -c \"echo packed > out.bin\"\nCompiled 1=" + work +
            "/out.bin\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=secret\nName 1=Anna\n[Rights]\n1-1=1\n"));
    // The settings name the server and the user but no password; that comes from the file given
    // with --password-file.
    QVERIFY(WriteFile(clientData.filePath("RyxClient.ini"),
                      "[Client]\nServer=127.0.0.1\nPort=" + QByteArray::number(port) + "\nUserLogin=anna\n"));
    QVERIFY(WriteFile(clientData.filePath("pw"), "secret\n", QFile::ReadOwner | QFile::WriteOwner));

    QProcess running;
    running.setProcessChannelMode(QProcess::MergedChannels);
    running.start(server, {"--headless", "--dir", data.path()});
    QByteArray output;
    // Kept instead of checked at once: a failing check returns from the function, and the server
    // is to be stopped and its output collected first.
    const bool listening =
        WaitForOutput(running, output, "Server started Listening, Port: " + QByteArray::number(port), WaitMs);
    // Keeps -1 when the server did not come up, since the client is then not run.
    Run build;
    if (listening)
        build = RunProgram(
            client, {"--console", "--dir", clientData.path(), "--password-file", clientData.filePath("pw"), "Packed"});
    if (running.state() != QProcess::NotRunning)
        ::kill(pid_t(running.processId()), SIGTERM);
    QVERIFY(running.waitForFinished(WaitMs));
    output += running.readAll();
    // Checked before the build, so a server that failed to start is reported with its own output
    // and not as a failed build.
    QVERIFY2(listening, output.constData());
    QVERIFY2(build.exitCode == 0 && build.output.contains("Build of Packed succeeded"), build.output.constData());
    // The command writes to a relative name, so finding the file here also shows that it ran in
    // the project's OutPath. The line break is echo's.
    QCOMPARE(ReadFile(data.filePath("work/out.bin")), QByteArray("packed\n"));
    QCOMPARE(running.exitCode(), 0);
    // The clear password was replaced by its verifier in the --dir folder's file.
    QVERIFY(!ReadFile(data.filePath("RyxServer.ini")).contains("Password 1=secret"));
}

// --update by a user who cannot write the client's folder (/usr/bin for the package) says so and
// what to do instead. Root writes any folder: it runs the client as "nobody" through setpriv.
void TestPackages::clientUpdateWithoutWritableFolder()
{
    const bool root = ::geteuid() == 0;
    if (root && QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("running as root without setpriv: a folder's mode does not stop root");
    QTemporaryDir data;
    QVERIFY(data.isValid());
    // Declared after `data` and therefore destroyed first: the server has stopped before its
    // folder is removed.
    OfferingServer server;
    QVERIFY2(server.Start(Root() + "/usr/bin/RyxServer", data.path()), server.output.constData());

    const QString bin = Root() + "/usr/bin";
    const QStringList update{"--console", "--update", "-sa127.0.0.1", "-sp" + QString::number(server.port),
                             "-uanna",    "-psecret"};
    // Remembered because a QTemporaryDir is open to its owner alone, which would stop another user
    // before the program is even reached.
    const QFile::Permissions open = QFile::permissions(m_dir.path());
    Run run;
    if (root) {
        // "nobody" must reach the program through the test's own folder.
        QVERIFY(QFile::setPermissions(m_dir.path(), open | QFile::ExeOther));
        // --clear-groups drops root's supplementary groups, which could still grant access, and --
        // ends setpriv's own options.
        run = RunProgram("setpriv",
                         QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--", bin + "/RyxClient"} +
                             update,
                         data.path());
        // Put back before the checks below, which leave the function when they fail.
        QFile::setPermissions(m_dir.path(), open);
    } else {
        const QFile::Permissions binMode = QFile::permissions(bin);
        // Creating a file takes write permission on its folder, so taking that away is enough;
        // reading and entering stay allowed so that the client can start. The old mode has to
        // return, or the temporary folder could not be cleared afterwards.
        QVERIFY(QFile::setPermissions(bin, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        run = RunProgram(bin + "/RyxClient", update, data.path());
        QFile::setPermissions(bin, binMode);
    }
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains("Cannot create RyxClient.$$$ for writing, update failed: this user cannot write the "
                                 "program's folder " +
                                 QFile::encodeName(bin) +
                                 "/; run --update as a user who can, or install the newer "
                                 "ryx-client package"),
             run.output.constData());
    // A refused update must leave no partial download beside the program.
    QVERIFY(!QFile::exists(bin + "/RyxClient.$$$"));
}

// Runs the tests under a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestPackages)
#include "tst_packages.moc"
