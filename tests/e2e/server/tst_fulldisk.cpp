// Build logs and the event log file on a disk that fills up: the real RyxServer keeps building,
// and says once per build (to the client, in a "LOG " line, and in the event list) that the
// build's log is incomplete and why, and once that the event log file cannot be written. The
// disk is a small tmpfs (root only; skipped elsewhere) or, anywhere, a file-size limit that
// stands in for it.

#include "support/cheapverifier.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/serverprocess.h"

#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <cstring>

#include <sys/mount.h>
#include <sys/resource.h>

using namespace ryx::test;

namespace {

constexpr int BuildWaitMs = 60000;
const QByteArray Incomplete = "the build log is incomplete";
const QByteArray EventLogFailed = "Cannot write the event log file";

int Occurrences(const QByteArray& text, const QByteArray& what)
{
    int count = 0;
    for (qsizetype at = text.indexOf(what); at >= 0; at = text.indexOf(what, at + what.size()))
        ++count;
    return count;
}

} // namespace

class TestFullDisk : public QObject
{
    Q_OBJECT

private slots:
    void saidOncePerBuild_data();
    void saidOncePerBuild();
};

void TestFullDisk::saidOncePerBuild_data()
{
    QTest::addColumn<bool>("tmpfs"); // else a file-size limit
    QTest::newRow("a full tmpfs") << true;
    QTest::newRow("a file-size limit") << false;
}

void TestFullDisk::saidOncePerBuild()
{
    QFETCH(bool, tmpfs);
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(server.Ready());
    const QByteArray builds = QFile::encodeName(server.Path("builds"));
    QVERIFY(QDir().mkpath(server.Path("builds")));
    QVERIFY(QDir().mkpath(server.Path("work")));
    auto unmount = qScopeGuard([&] {
        if (tmpfs)
            ::umount2(builds.constData(), MNT_DETACH);
    });
    if (tmpfs) {
        if (::mount("tmpfs", builds.constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP(qPrintable(
                QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
        // The event log file on the same small disk.
        QVERIFY(QFile::link(server.Path("builds/RyxServer.log"), server.Path("RyxServer.log")));
    } else {
        server.Process().setChildProcessModifier([] {
            const struct rlimit limit = {64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead of ending the server
        });
    }
    // Two projects (a second build of one could find it still busy), each printing three
    // megabytes, nothing of it sent.
    QByteArray projects = "[Projects]\n";
    for (const QByteArray n : {"1", "2"})
        projects += "Id " + n + "=" + n + "\nName " + n + "=Big" + n + "\nOutPath " + n + "=" +
                    QFile::encodeName(server.Path("work")) + "\nCompileCmd " + n +
                    "=sh -c \"yes 0123456789012345678901234567890123456789 | head -c 3000000\"\nSendOutput " + n +
                    "=0\n";
    QVERIFY(server.WriteSettings("WriteLog=1\nLoginFailLimit=0\n" + projects +
                                 "[Users]\nId 1=1\nLogin 1=anna\nPassword 1=" + CheapVerifier("secret") +
                                 "\nName 1=Anna\nEnabled 1=1\n[Rights]\n1-1=1\n1-2=1\n"));
    QVERIFY(server.Start());

    FramedClient client;
    QVERIFY(client.LogIn(server.Port(), "anna", "secret"));
    int loggedIn = 1;
    for (int build = 1; build <= 2; ++build) {
        client.Send("BUILD Big" + QByteArray::number(build));
        const QByteArrayList messages = client.Until("BUILDEND", BuildWaitMs);
        QVERIFY2(!messages.isEmpty() && messages.last() == "BUILDEND", messages.join('\n').constData());
        // The build itself is not what failed.
        QVERIFY2(!messages.contains("ERRBUILD"), messages.join('\n').constData());
        QCOMPARE(std::count_if(messages.cbegin(), messages.cend(),
                               [](const QByteArray& m) { return m.startsWith("LOG ") && m.contains(Incomplete); }),
                 1);
    }
    // Event lines reach the output through the server's interface thread: awaited, then counted.
    QTRY_COMPARE_WITH_TIMEOUT(Occurrences(server.Output(), ": build output in"), 2, BuildWaitMs);
    QCOMPARE(Occurrences(server.Output(), Incomplete), 2);
    // The event log file's last page may still take lines; logins add more until it cannot.
    for (int i = 0; tmpfs && i < 500 && !server.Output().contains(EventLogFailed); ++i) {
        FramedClient again;
        QVERIFY(again.LogIn(server.Port(), "anna", "secret"));
        ++loggedIn;
    }
    // Lines after the failure add no second word of it. Each login's line may still be on its way
    // when its login is done: all of them are awaited before the count goes on.
    QTRY_COMPARE_WITH_TIMEOUT(Occurrences(server.Output(), "anna - user authorized"), loggedIn, BuildWaitMs);
    const int logins = loggedIn;
    for (int i = 0; i < 5; ++i) {
        FramedClient more;
        QVERIFY(more.LogIn(server.Port(), "anna", "secret"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(Occurrences(server.Output(), "anna - user authorized"), logins + 5, BuildWaitMs);
    const QByteArray events = server.Output();
    QCOMPARE(Occurrences(events, Incomplete), 2);
    QVERIFY2(events.contains(tmpfs ? strerror(ENOSPC) : strerror(EFBIG)), events.constData());
    // The small tmpfs is full for the event log too; a file-size limit of 64 KiB is not reached by it.
    QCOMPARE(Occurrences(events, EventLogFailed), tmpfs ? 1 : 0);
    if (tmpfs)
        QVERIFY2(events.contains(EventLogFailed + ' ' + QFile::encodeName(server.Path("RyxServer.log")) + ": " +
                                 strerror(ENOSPC)),
                 events.constData());
    QVERIFY(server.Stop());
}

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_fulldisk.moc"
