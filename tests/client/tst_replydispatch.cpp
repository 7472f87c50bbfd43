// The reply dispatcher of the client: every server message and what the client does with it.
// Messages that need an answer go over a real loopback connection.
#include "clienttestsupport.h"

#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "client/core/clientversion.h"
#include "common/util/utils.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace ryx;
using namespace ryx::test;

// Feeds server messages to CClientCore and compares what comes out: lines in m_sink, calls
// recorded by m_ui, and requests recorded by the loopback server m_server. Tests of a single
// reaction call OnServerMessage directly, while tests of requests, timing or the connection's end
// go through Connect() and wait with QTRY macros. Settings go into m_config before StartCore() or
// Connect(), and run mode and busy retry are set on m_core after StartCore(). A message or ping
// whose effect is known often serves as a fence, showing that the traffic before it has been
// handled.
Q_DECLARE_METATYPE(ryx::RunOutcome)

class TestReplyDispatch : public CoreFixture
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void plainReplies_data();
    void plainReplies();
    void endOfProjectListSelects_data();
    void endOfProjectListSelects();
    void noRightsRemovesTheSelectedProject_data();
    void noRightsRemovesTheSelectedProject();
    void unattendedBuildOutcome_data();
    void unattendedBuildOutcome();
    void buildEndedEarlySaysHow_data();
    void buildEndedEarlySaysHow();
    void announcementHoldsTheEndOfTheList_data();
    void announcementHoldsTheEndOfTheList();
    void queuedBuildFallsBackWhenNotUnderstood();
    void unattendedRunWithoutAProjectStops();
    void commandsWhileIdle();
    void connectWithoutServerStartsNothing();
    void pingWhileIdleSaysSo();

    void loginAndProjectListOverTheWire();
    void longProjectListOverTheWire();
    void unattendedRunRequestsItsBuild_data();
    void unattendedRunRequestsItsBuild();
    void consoleRunBuildsOnlyANamedProject_data();
    void consoleRunBuildsOnlyANamedProject();
    void rejectedLoginAsksAgain();
    void rejectedLoginCancelledDisconnects();
    void messagesWaitForAnOpenLoginDialog();
    void pingAndBuildCommands();
    void refusedConnectionEndsTheRun();
    void serverClosingEndsTheConnection();
    void portOutOfRangeDoesNotWrap();
    void busyProjectWithRetryAsksAgain_data();
    void busyProjectWithRetryAsksAgain();

private:
    QByteArray LogFile() const;
    // A console build of Alpha with --wait=`seconds`, connected.
    void ConnectWaitingBuild(int seconds);
};

// Qt Test calls this before each test function and again before each data row, so lines, boxes and
// received requests recorded by one row do not leak into the next.
void TestReplyDispatch::init()
{
    SetUp();
}

void TestReplyDispatch::cleanup()
{
    TearDown();
}

// A log that cannot be opened reads as empty, so a test that expects no line in the file also
// passes when the file was not created.
QByteArray TestReplyDispatch::LogFile() const
{
    QFile file(m_dir->filePath("RyxServer.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The order matters: the settings are filled in before the core starts, the run mode and the retry
// time need a core to be set on, and both must be in place before the connection brings the first
// message.
void TestReplyDispatch::ConnectWaitingBuild(int seconds)
{
    m_config.AutoRun = 1;
    CopyCut(m_config.AutoRunProject, "Alpha", sizeof m_config.AutoRunProject);
    StartCore();
    m_core->SetRunMode(RunMode::UnattendedBuild);
    m_core->SetBusyRetry(seconds);
    Connect();
}

void TestReplyDispatch::plainReplies_data()
{
    // Each row gives one message and its full effect: the line shown, whether that line also goes
    // to the log file, and the text and title of a message box. An empty line or box means that
    // there must be none.
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("title");

    // The message has two blanks after its word, and both survive in the line shown. A parser that
    // trimmed the rest of the message would fail here.
    QTest::newRow("server version") << QByteArray("SRVVER  1.00.00.11") << "Server version:  1.00.00.11" << true
                                    << QString() << QString();
    QTest::newRow("SRVVER without its blank is unknown")
        << QByteArray("SRVVER") << "unknown cmd from server: SRVVER" << false << QString() << QString();
    QTest::newRow("LOG alone is unknown")
        << QByteArray("LOG") << "unknown cmd from server: LOG" << false << QString() << QString();
    QTest::newRow("log line") << QByteArray("LOG Hello, Anna Smith") << "Hello, Anna Smith" << true << QString()
                              << QString();
    QTest::newRow("no such project") << QByteArray("ERRPRJNAME") << QString() << false
                                     << "Required Project does not exist !" << QString();
    QTest::newRow("busy") << QByteArray("ERRBUSY") << QString() << false << "Server is busy, try later" << QString();
    // This failure is reported twice, as a logged line and as a box, whereas the two refusals
    // above it show a box and leave no line.
    QTest::newRow("post-build error") << QByteArray("ERRPBUILD") << "Error while calling Post-build script !" << true
                                      << "Error while calling Post-build script !" << QString();
    QTest::newRow("sources fetched") << QByteArray("GETVSSOK") << "Sources extracted from VSS..." << true << QString()
                                     << QString();
    QTest::newRow("build started") << QByteArray("BUILDSTART My Proj") << "My Proj building started..." << true
                                   << QString() << QString();
    QTest::newRow("build finished") << QByteArray("BUILDEND") << "Project building finished." << true << QString()
                                    << QString();
    QTest::newRow("fetch failed") << QByteArray("ERRVSS") << "Error on getting sources from VSS base" << true
                                  << "Error on getting sources from VSS base" << QString();
    QTest::newRow("compile failed") << QByteArray("ERRBUILD") << "Error while building Project !" << true
                                    << "Error while building Project !" << QString();
    QTest::newRow("command not recognised")
        << QByteArray("ERRCMD FOO bar") << "Server did not recognize command FOO bar" << false << QString()
        << QString();
    QTest::newRow("git sources") << QByteArray("GETGITOK 3f2a1b7 Fix the parser: one more case")
                                 << "Sources fetched from git: 3f2a1b7 (Fix the parser: one more case)" << true
                                 << QString() << QString();
    QTest::newRow("git sources without a subject")
        << QByteArray("GETGITOK 3f2a1b7") << "Sources fetched from git: 3f2a1b7" << true << QString() << QString();
    QTest::newRow("git fetch failed") << QByteArray("ERRGIT fatal: Host key verification failed.")
                                      << "Error on getting sources from git: fatal: Host key verification failed."
                                      << true
                                      << "Error on getting sources from git: fatal: Host key verification "
                                         "failed."
                                      << QString();
    // The windows show a newer server's output where they showed an older one's.
    QTest::newRow("output line") << QByteArray("OUT main.c:3:1: error: expected ';'")
                                 << "main.c:3:1: error: expected ';'" << true << QString() << QString();
    QTest::newRow("build number") << QByteArray("BUILDNUM 12") << QString() << false << QString() << QString();
    QTest::newRow("following a build") << QByteArray("FOLLOWING 14 My Proj") << "Following build 14 of My Proj" << true
                                       << QString() << QString();
    QTest::newRow("announcement answered") << QByteArray("RYXCAPS 1") << QString() << false << QString() << QString();
    // The refusal of the client's own announcement stays silent, although the ERRCMD row further
    // up shows its line. An older server answers RYXCAPS this way, and the user should not see it
    // as an error.
    QTest::newRow("announcement unknown")
        << QByteArray("ERRCMD RYXCAPS 1") << QString() << false << QString() << QString();
    // The line quotes the message without its HISTREC word, so the record that could not be read
    // can be recognised from the output.
    QTest::newRow("history record that is none")
        << QByteArray("HISTREC 13 Hello") << "Bad history record from server: 13 Hello" << false << QString()
        << QString();
    QTest::newRow("end of a history the windows did not ask for")
        << QByteArray("EHISTORY") << QString() << false << QString() << QString();
    QTest::newRow("newer word without its blank")
        << QByteArray("OUT") << "unknown cmd from server: OUT" << false << QString() << QString();
    QTest::newRow("ping answer") << QByteArray("RYXPING OK") << QString() << false << "Server Lives !" << QString();
    QTest::newRow("alert") << QByteArray("ALRT Warning: file /w/a.out not exist, Build failed !") << QString() << false
                           << "Warning: file /w/a.out not exist, Build failed !"
                           << "Alert from Server";
    QTest::newRow("unknown message") << QByteArray("HELLO there") << "unknown cmd from server: HELLO there" << false
                                     << QString() << QString();
    QTest::newRow("words are case-sensitive")
        << QByteArray("buildend") << "unknown cmd from server: buildend" << false << QString() << QString();
    // Words without an argument are compared whole. One blank too many makes BUILDEND unknown, and
    // the blank is kept in the line that reports it.
    QTest::newRow("whole word with a trailing blank")
        << QByteArray("BUILDEND ") << "unknown cmd from server: BUILDEND " << false << QString() << QString();
    QTest::newRow("download end without data") << QByteArray("UPDEND") << QString() << false
                                               << "Server cannot send client exe body. Update failed" << QString();
    // The number before the colon decides. 5 and 10 are passed over in silence and 11 is
    // announced, so equal counts as not newer.
    QTest::newRow("older client offered, automatic check")
        << QByteArray("CLIVER 5:1000 <SU> URL:") << QString() << false << QString() << QString();
    QTest::newRow("own build offered, automatic check")
        << QByteArray("CLIVER 10:1000 <SU> URL:") << QString() << false << QString() << QString();
    QTest::newRow("newer client, automatic check without auto update")
        << QByteArray("CLIVER 11:1000 <SU> URL:http://x") << "New Client module available !" << false << QString()
        << QString();
}

void TestReplyDispatch::plainReplies()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, line);
    QFETCH(bool, toFile);
    QFETCH(QString, box);
    QFETCH(QString, title);
    // No connection is opened here. The message goes straight into the dispatcher, which handles
    // it before the call returns, so the checks below need no waiting.
    StartCore();
    m_core->OnServerMessage(message.constData());

    // The whole list is compared, so an extra line fails the row just as a missing one does.
    QCOMPARE(m_sink->lines, line.isEmpty() ? QStringList() : QStringList{line});
    // For a row without a line the text searched for is a bare line end, so the check then demands
    // a log with no finished line in it. For a row with toFile false it demands that the shown
    // line is absent from the log.
    QCOMPARE(LogFile().contains(line.toUtf8() + '\n'), toFile && !line.isEmpty());
    if (box.isEmpty()) {
        QVERIFY(m_ui->messages.isEmpty());
    } else {
        QCOMPARE(m_ui->messages.size(), 1);
        QCOMPARE(m_ui->messages[0].text, box);
        QCOMPARE(m_ui->messages[0].title, title);
    }
    // None of these messages may end a run. The row with a newer client also carries a URL, so the
    // last check proves that an automatic check does not open the offered address by itself.
    QVERIFY(m_ui->endCodes.isEmpty());
    QVERIFY(m_ui->stops.isEmpty());
    QVERIFY(m_ui->addresses.isEmpty());
}

void TestReplyDispatch::endOfProjectListSelects_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArray>("mainProject");
    // The index counts from 0, and -1 stands for no selection. With A, B, C and the main project C
    // the expected index is 2.
    QTest::addColumn<int>("selected");
    QTest::newRow("no main project: first") << QStringList{"A", "B", "C"} << QByteArray() << 0;
    QTest::newRow("main project listed") << QStringList{"A", "B", "C"} << QByteArray("C") << 2;
    QTest::newRow("main project in other letter case") << QStringList{"Alpha", "Beta"} << QByteArray("bETA") << 1;
    QTest::newRow("main project not listed: first") << QStringList{"A", "B"} << QByteArray("Z") << 0;
    QTest::newRow("empty list selects nothing") << QStringList{} << QByteArray("A") << -1;
    // An empty name still counts as a project: it is selected and the project box is enabled. Code
    // that skipped empty names would give -1 here.
    QTest::newRow("empty name is an item") << QStringList{""} << QByteArray() << 0;
}

void TestReplyDispatch::endOfProjectListSelects()
{
    QFETCH(QStringList, names);
    QFETCH(QByteArray, mainProject);
    QFETCH(int, selected);
    CopyCut(m_config.MainProject, mainProject.constData(), sizeof m_config.MainProject);
    StartCore();
    // This name arrives before the list is opened and must be gone afterwards. PRJLIST therefore
    // has to empty the old list, or the comparison with the names below would find Stale in front.
    m_core->OnServerMessage("PRJNAME Stale");
    m_core->OnServerMessage("PRJLIST");
    for (const QString& name : names)
        m_core->OnServerMessage(("PRJNAME " + name.toUtf8()).constData());
    m_core->OnServerMessage("EPRJLIST");
    QCOMPARE(m_ui->projects, names);
    QCOMPARE(m_ui->selectedProject, selected);
    QCOMPARE(m_core->SelectedProject(), selected);
    // The project box follows the content of the list: it stays disabled when EPRJLIST closes an
    // empty one.
    QCOMPARE(m_core->IsCommandEnabled(Command::ProjectCombo), !names.isEmpty());
}

void TestReplyDispatch::noRightsRemovesTheSelectedProject_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("pick");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<int>("selected");
    // Picking index 1 of A, B, C removes B. The selection then returns to 0, which is A, and does
    // not move on to C, the item that took B's place.
    QTest::newRow("selected item removed, first selected")
        << QStringList{"A", "B", "C"} << 1 << QStringList{"A", "C"} << 0;
    QTest::newRow("last item removed") << QStringList{"A"} << 0 << QStringList{} << -1;
    // With no selection there is nothing to remove, yet the refusal still leaves the first project
    // selected, so -1 becomes 0 while both names stay.
    QTest::newRow("nothing selected removes nothing, first selected")
        << QStringList{"A", "B"} << -1 << QStringList{"A", "B"} << 0;
    QTest::newRow("empty list stays empty") << QStringList{} << -1 << QStringList{} << -1;
}

void TestReplyDispatch::noRightsRemovesTheSelectedProject()
{
    QFETCH(QStringList, names);
    QFETCH(int, pick);
    StartCore();
    m_core->OnServerMessage("PRJLIST");
    for (const QString& name : names)
        m_core->OnServerMessage(("PRJNAME " + name.toUtf8()).constData());
    // EPRJLIST is not sent in this test, because it would select a project by itself. A row with
    // pick -1 therefore reaches the refusal with nothing selected.
    if (pick >= 0)
        m_core->OnProjectSelChange(pick);
    m_core->OnServerMessage("ERRRIGHTS");
    QCOMPARE(m_ui->MessageTexts(), QStringList{"You have no permission to build this project !"});
    QTEST(QStringList(m_ui->projects), "left");
    QTEST(m_core->SelectedProject(), "selected");
}

void TestReplyDispatch::unattendedBuildOutcome_data()
{
    // A run can end in two ways. A build that reached BUILDEND reports 0 or 1 in endCodes, and a
    // request that was turned down before a build began reports its outcome in stops. Each row
    // fills exactly one of the two lists.
    QTest::addColumn<QList<QByteArray>>("messages");
    QTest::addColumn<QList<int>>("endCodes");
    QTest::addColumn<QList<RunOutcome>>("stops");
    using Msgs = QList<QByteArray>;
    QTest::newRow("clean build") << Msgs{"BUILDSTART P", "GETVSSOK", "LOG P: Building begin...", "BUILDEND"}
                                 << QList<int>{0} << QList<RunOutcome>{};
    QTest::newRow("fetch failed") << Msgs{"BUILDSTART P", "ERRVSS", "BUILDEND"} << QList<int>{1} << QList<RunOutcome>{};
    QTest::newRow("compile failed") << Msgs{"BUILDSTART P", "GETVSSOK", "ERRBUILD", "BUILDEND"} << QList<int>{1}
                                    << QList<RunOutcome>{};
    // An alert during a build counts as a failure: no ERRBUILD is sent here, and the run still
    // ends with 1.
    QTest::newRow("output missing") << Msgs{"BUILDSTART P", "GETVSSOK", "ALRT Warning: file x not exist", "BUILDEND"}
                                    << QList<int>{1} << QList<RunOutcome>{};
    QTest::newRow("git fetch failed") << Msgs{"BUILDSTART P", "BUILDNUM 3", "ERRGIT fatal: x", "BUILDEND"}
                                      << QList<int>{1} << QList<RunOutcome>{};
    // Compiler output is passed through without being judged. The word error in an OUT message
    // must not turn a build that ended well into a failed one.
    QTest::newRow("output alone is no failure")
        << Msgs{"BUILDSTART P", "GETGITOK abc x", "OUT error: nothing", "BUILDEND"} << QList<int>{0}
        << QList<RunOutcome>{};
    QTest::newRow("cancelled") << Msgs{"BUILDSTART P", "LOG P: build cancelled by bob", "ERRBUILD", "BUILDEND"}
                               << QList<int>{1} << QList<RunOutcome>{};
    QTest::newRow("given up at the server's stop")
        << Msgs{"BUILDSTART P", "LOG Server is stopping: the build of P was given up", "ERRBUILD", "BUILDEND"}
        << QList<int>{1} << QList<RunOutcome>{};
    // BUILDSTART clears the failure kept from before. ERRVSS marks the first build as failed, the
    // second BUILDSTART wipes that mark, and BUILDEND then reports 0.
    QTest::newRow("failure of an earlier build is forgotten")
        << Msgs{"BUILDSTART P", "ERRVSS", "BUILDSTART P", "BUILDEND"} << QList<int>{0} << QList<RunOutcome>{};
    QTest::newRow("no such project") << Msgs{"ERRPRJNAME"} << QList<int>{} << QList<RunOutcome>{RunOutcome::Refused};
    QTest::newRow("no rights") << Msgs{"ERRRIGHTS"} << QList<int>{} << QList<RunOutcome>{RunOutcome::Refused};
    QTest::newRow("busy") << Msgs{"ERRBUSY"} << QList<int>{} << QList<RunOutcome>{RunOutcome::Refused};
}

void TestReplyDispatch::unattendedBuildOutcome()
{
    QFETCH(QList<QByteArray>, messages);
    // Setting AutoRun makes ERRBUSY and the other refusals end the run here. In plainReplies the
    // same messages end nothing and show a box.
    m_config.AutoRun = 1;
    StartCore();
    for (const QByteArray& message : messages)
        m_core->OnServerMessage(message.constData());
    QTEST(m_ui->endCodes, "endCodes");
    QTEST(m_ui->stops, "stops");
    // Holds for each row, since the rows either finish with BUILDEND or never see a BUILDSTART. A
    // build flag left set would keep the Build command disabled.
    QVERIFY(!m_core->IsBuilding());
}

void TestReplyDispatch::buildEndedEarlySaysHow_data()
{
    QTest::addColumn<QList<QByteArray>>("messages");
    QTest::addColumn<QString>("stop");
    using Msgs = QList<QByteArray>;
    QTest::newRow("cancelled") << Msgs{"BUILDSTART My Proj", "LOG My Proj: build cancelled by bob", "ERRBUILD",
                                       "BUILDEND"}
                               << "cancelled by bob";
    // The project name in the cancel line is matched without regard to letter case, so my proj
    // still refers to the build started as My Proj.
    QTest::newRow("cancelled, the project in other letters")
        << Msgs{"BUILDSTART My Proj", "LOG my proj: build cancelled by bob", "ERRBUILD", "BUILDEND"}
        << "cancelled by bob";
    QTest::newRow("given up at the server's stop")
        << Msgs{"BUILDSTART My Proj", "LOG Server is stopping: the build of My Proj was given up", "ERRBUILD",
                "BUILDEND"}
        << "given up: the server is stopping";
    // The same words of another project, or of a build output, end nothing.
    QTest::newRow("another project's cancel")
        << Msgs{"BUILDSTART My Proj", "LOG Other: build cancelled by bob", "ERRBUILD", "BUILDEND"} << QString();
    QTest::newRow("cancel line as output")
        << Msgs{"BUILDSTART My Proj", "OUT My Proj: build cancelled by bob", "ERRBUILD", "BUILDEND"} << QString();
    // Read this list row by row: the first build is cancelled and ends, the second fails by
    // itself. The reason kept from the first must not be given for the second, so the last stop
    // text is empty.
    QTest::newRow("an earlier build's cancel is forgotten")
        << Msgs{"BUILDSTART My Proj", "LOG My Proj: build cancelled by bob",
                "BUILDEND",           "BUILDSTART My Proj",
                "ERRBUILD",           "BUILDEND"}
        << QString();
}

void TestReplyDispatch::buildEndedEarlySaysHow()
{
    QFETCH(QList<QByteArray>, messages);
    QFETCH(QString, stop);
    m_config.AutoRun = 1;
    StartCore();
    for (const QByteArray& message : messages)
        m_core->OnServerMessage(message.constData());
    // Checked first because last() on an empty list is undefined. A missing report then fails the
    // test instead of crashing it.
    QVERIFY(!m_ui->buildStops.isEmpty());
    // A reason is recorded for each finished build, and an empty string means that the build ran
    // to its own end. The last entry is compared because one row holds two builds.
    QCOMPARE(m_ui->buildStops.last(), stop);
    QCOMPARE(m_ui->endCodes.last(), 1);
}

void TestReplyDispatch::announcementHoldsTheEndOfTheList_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("newer");
    // A level of 1 or more marks a server that speaks the newer messages. Level 0, a level that is
    // no number and an ERRCMD all count as older, so a malformed answer falls back to the plain
    // requests.
    QTest::newRow("newer server") << QByteArray("RYXCAPS 1") << true;
    QTest::newRow("a higher level") << QByteArray("RYXCAPS 3") << true;
    QTest::newRow("older server") << QByteArray("ERRCMD RYXCAPS 1") << false;
    QTest::newRow("level 0") << QByteArray("RYXCAPS 0") << false;
    QTest::newRow("a level that is no number") << QByteArray("RYXCAPS x") << false;
}

void TestReplyDispatch::announcementHoldsTheEndOfTheList()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, newer);
    // With a retry time set, the request that follows tells the two kinds of server apart: QBUILD
    // goes to a newer one, BUILD to an older one.
    ConnectWaitingBuild(5);
    m_server->Send("WPASS !");
    QTRY_COMPARE(m_server->received, QByteArrayList{"PASSW secret"});
    // Emptied so that the comparisons below start from zero and the password does not have to be
    // repeated in each of them.
    m_server->received.clear();
    for (const char* m : {"LOG Hello, Anna", "SRVVER  1.00.00.11", "PRJLIST", "PRJNAME Alpha", "EPRJLIST"})
        m_server->Send(m);
    // The server version is what sets off the announcement. longProjectListOverTheWire leaves
    // SRVVER out, and there the client sends no RYXCAPS at all.
    QTRY_COMPARE(m_server->received, QByteArrayList{"RYXCAPS 1"});
    // The end of the list waits for the answer: a ping answered shows that nothing else went out.
    m_server->Send("RYXPING OK");
    QTRY_COMPARE(m_ui->MessageTexts(), QStringList{"Server Lives !"});
    // This ping goes out on the same connection after anything already sent. If the end of the
    // list had been acted on early, a build request would stand between RYXCAPS and RYXPING.
    m_core->OnPingServer();
    QTRY_COMPARE(m_server->received, (QByteArrayList{"RYXCAPS 1", "RYXPING"}));
    QVERIFY(!m_core->ServerSpeaksNewer());

    m_server->Send(answer);
    // A --wait build queues on a newer server, is asked for plainly on an older one.
    QTRY_COMPARE(m_server->received.size(), 3);
    QCOMPARE(m_server->received[2], newer ? QByteArray("QBUILD Alpha") : QByteArray("BUILD Alpha"));
    QCOMPARE(m_core->ServerSpeaksNewer(), newer);
    // On the row with an older server the answer is an ERRCMD, which would normally show a line.
    // None may appear for the announcement.
    QVERIFY(m_sink->lines.filter("did not recognize").isEmpty());

    // A second login on the connection announces nothing again.
    m_server->Send("SRVVER  1.00.00.11");
    m_server->Send("RYXPING OK");
    // The second box comes from the ping answer sent after the repeated SRVVER, so once it is
    // there the SRVVER has been handled and the announcements can be counted.
    QTRY_COMPARE(m_ui->messages.size(), 2);
    QCOMPARE(m_server->received.count("RYXCAPS 1"), 1);
}

void TestReplyDispatch::queuedBuildFallsBackWhenNotUnderstood()
{
    // A server that speaks the newer messages but not the queue is asked the older way.
    ConnectWaitingBuild(1);
    for (const char* m : {"SRVVER  1.00.00.11", "PRJLIST", "PRJNAME Alpha", "EPRJLIST", "RYXCAPS 1"})
        m_server->Send(m);
    QTRY_COMPARE(m_server->received, (QByteArrayList{"RYXCAPS 1", "QBUILD Alpha"}));
    m_server->Send("ERRCMD QBUILD Alpha");
    QTRY_COMPARE(m_server->received, (QByteArrayList{"RYXCAPS 1", "QBUILD Alpha", "BUILD Alpha"}));
    m_server->Send("ERRBUSY");
    // The fourth request comes after the busy answer and its wait. It must be BUILD and not
    // QBUILD, so the client remembers for this connection that the queue was not understood.
    QTRY_COMPARE(m_server->received.size(), 4);
    QCOMPARE(m_server->received[3], QByteArray("BUILD Alpha"));
    QVERIFY(m_ui->stops.isEmpty());
}

void TestReplyDispatch::unattendedRunWithoutAProjectStops()
{
    m_config.AutoRun = 1;
    StartCore();
    m_core->OnServerMessage("PRJLIST");
    m_core->OnServerMessage("EPRJLIST");
    // With no project named and an empty list there is nothing to ask for, so the run ends with
    // NoProject, and no made-up name is written into the settings.
    QCOMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::NoProject});
    QCOMPARE(QByteArray(m_config.AutoRunProject), QByteArray());
}

void TestReplyDispatch::commandsWhileIdle()
{
    StartCore();
    QVERIFY(m_core->IsCommandEnabled(Command::Connect));
    for (Command command :
         {Command::Disconnect, Command::Ping, Command::CheckUpdate, Command::Build, Command::ProjectCombo})
        QVERIFY2(!m_core->IsCommandEnabled(command), QByteArray::number(int(command)));
    // Nothing to send through: the text is dropped quietly.
    m_core->SendToServer("RYXPING");
    QVERIFY(m_ui->messages.isEmpty());
}

void TestReplyDispatch::connectWithoutServerStartsNothing()
{
    StartCore();
    // Without a server in the settings the call returns false and shows a box. It must stop before
    // the Connecting line is written, and Connect stays enabled so that the user can fill in the
    // settings and try again.
    QVERIFY(!m_core->OnConnectServer());
    QCOMPARE(m_ui->MessageTexts(), QStringList{"Set config parameters first !"});
    QVERIFY(m_sink->lines.isEmpty());
    QVERIFY(m_core->IsCommandEnabled(Command::Connect));
}

void TestReplyDispatch::pingWhileIdleSaysSo()
{
    StartCore();
    // Unlike SendToServer, which drops its text in silence when there is no connection, the ping
    // command answers the user with a box.
    m_core->OnPingServer();
    QCOMPARE(m_ui->MessageTexts(), QStringList{"You did not connect"});
}

void TestReplyDispatch::loginAndProjectListOverTheWire()
{
    Connect();
    // Compared without waiting, because Connect() returns only after both lines are there. The
    // other tests that use Connect() can rely on this too.
    QCOMPARE(m_sink->lines, (QStringList{"Connecting to server...", "Connected to server, authenticating..."}));
    QVERIFY(!m_core->IsCommandEnabled(Command::Connect));
    QVERIFY(m_core->IsCommandEnabled(Command::Build));

    m_server->Send("WPASS !");
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"PASSW secret"});
    m_server->received.clear();
    for (const char* m :
         {"LOG Hello, Anna", "SRVVER  1.00.00.11", "PRJLIST", "PRJNAME Alpha", "PRJNAME Beta", "EPRJLIST"})
        m_server->Send(m);
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"RYXCAPS 1"});
    // The held end of the list goes ahead once the announcement is answered, even by a refusal.
    // Without this answer CHKUPDT would not follow.
    m_server->Send("ERRCMD RYXCAPS 1");
    // Outside an unattended run the end of the list asks for an update.
    QTRY_COMPARE(m_server->received, (QList<QByteArray>{"RYXCAPS 1", "CHKUPDT"}));
    QCOMPARE(m_ui->projects, (QStringList{"Alpha", "Beta"}));
    QCOMPARE(m_ui->selectedProject, 0);
    QVERIFY(m_sink->lines.contains("Hello, Anna"));

    // Messages are handled one at a time in arrival order: a build is under way, Build waits.
    m_server->Send("BUILDSTART Alpha");
    // The wait is needed before BUILDEND is sent. If both messages were handled in one go, the
    // building state could come and go unseen by the test.
    QTRY_VERIFY(m_core->IsBuilding());
    QVERIFY(!m_core->IsCommandEnabled(Command::Build));
    m_server->Send("BUILDEND");
    QTRY_VERIFY(!m_core->IsBuilding());
    // This build was not part of an unattended run, so its end must not be reported as the end of
    // one.
    QVERIFY(m_ui->endCodes.isEmpty());
}

void TestReplyDispatch::longProjectListOverTheWire()
{
    // A server with ten thousand projects and one: every name arrives, in order, and the
    // preselected project (the last) is found.
    constexpr int Count = 10001;
    // Written in small letters while the list holds Project10001, so the search must ignore case
    // and still reach the last index, 10000.
    CopyCut(m_config.MainProject, "project10001", sizeof m_config.MainProject);
    Connect();
    m_server->Send("WPASS !");
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"PASSW secret"});
    m_server->received.clear();
    QStringList names;
    QByteArray replies;
    // SRVVER is left out on purpose here: without it the client announces nothing, so the end of
    // the list takes effect at once and needs no answer from the server.
    for (const QByteArray& m : {QByteArray("LOG Hello, Anna"), QByteArray("PRJLIST")})
        replies += Frame(m);
    for (int i = 1; i <= Count; ++i) {
        names << QStringLiteral("Project%1").arg(i);
        replies += Frame("PRJNAME " + names.last().toLatin1());
    }
    replies += Frame("EPRJLIST");
    const int noticesBefore = m_ui->projectNotices;
    // The whole list in one write: the loop waits for it without the pauses of QTRY.
    QSignalSpy activity(m_core.get(), &CClientCore::ServerActivity);
    m_server->SendRaw(replies);
    // The limit of two minutes only keeps a hanging client from blocking the test. When it runs
    // out, received is still empty and the comparison below fails.
    const QDeadlineTimer deadline(120000);
    while (m_server->received.isEmpty() && !deadline.hasExpired())
        activity.wait(1000);
    // CHKUPDT is sent at the end of the list, so its arrival also shows that the names before it
    // have been taken in and can be compared.
    QCOMPARE(m_server->received, QList<QByteArray>{"CHKUPDT"});
    QCOMPARE(m_ui->projects.size(), Count);
    QCOMPARE(m_ui->projects, names);
    QCOMPARE(m_ui->selectedProject, Count - 1);
    // The front end is told of the opened list and of the whole one, not of every name.
    QVERIFY2(m_ui->projectNotices - noticesBefore <= 2,
             qPrintable(QString::number(m_ui->projectNotices - noticesBefore)));
}

void TestReplyDispatch::unattendedRunRequestsItsBuild_data()
{
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QByteArray>("mainProject");
    QTest::addColumn<QByteArray>("request");
    // The named project goes first and is asked for even though the server did not list Gamma.
    // Whether it exists is left for the server to answer.
    QTest::newRow("named project") << QByteArray("Gamma") << QByteArray("Beta") << QByteArray("BUILD Gamma");
    // The request uses the spelling of the server's list: the setting says beta, and the client
    // sends BUILD Beta.
    QTest::newRow("preselected project") << QByteArray() << QByteArray("beta") << QByteArray("BUILD Beta");
    // Without either setting this run falls back to the first project. It sets no run mode, in
    // contrast to the console run below, which refuses to pick a project nobody named.
    QTest::newRow("first project") << QByteArray() << QByteArray() << QByteArray("BUILD Alpha");
}

void TestReplyDispatch::unattendedRunRequestsItsBuild()
{
    QFETCH(QByteArray, project);
    QFETCH(QByteArray, mainProject);
    m_config.AutoRun = 1;
    CopyCut(m_config.AutoRunProject, project.constData(), sizeof m_config.AutoRunProject);
    CopyCut(m_config.MainProject, mainProject.constData(), sizeof m_config.MainProject);
    Connect();
    for (const char* m : {"PRJLIST", "PRJNAME Alpha", "PRJNAME Beta", "EPRJLIST"})
        m_server->Send(m);
    // The wait is for the size, because indexing received before the request has arrived would go
    // past its end.
    QTRY_COMPARE(m_server->received.size(), 1);
    QTEST(m_server->received[0], "request");
}

void TestReplyDispatch::consoleRunBuildsOnlyANamedProject_data()
{
    QTest::addColumn<bool>("listRun");
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QByteArray>("mainProject");
    QTest::addColumn<QByteArray>("request"); // empty: none
    QTest::addColumn<QList<RunOutcome>>("stops");
    QTest::addColumn<QString>("detail");
    using Stops = QList<RunOutcome>;
    QTest::newRow("named project") << false << QByteArray("Gamma") << QByteArray("Zeta") << QByteArray("BUILD Gamma")
                                   << Stops{} << QString();
    QTest::newRow("listed main project") << false << QByteArray() << QByteArray("beta") << QByteArray("BUILD Beta")
                                         << Stops{} << QString();
    // The detail names the setting that did not match and the projects that would have. The run
    // stops instead of building Alpha, which an unattended run without a run mode would do.
    QTest::newRow("main project not listed")
        << false << QByteArray() << QByteArray("Zeta") << QByteArray() << Stops{RunOutcome::NoProject}
        << QString("MainProject Zeta is not among the projects you may build: Alpha, Beta");
    QTest::newRow("no main project") << false << QByteArray() << QByteArray() << QByteArray()
                                     << Stops{RunOutcome::NoProject}
                                     << QString("no project named and no MainProject set; projects you may build: "
                                                "Alpha, Beta");
    // The main project Beta is listed here, but a list run still builds nothing: it ends with
    // NotNamed and hands over the names alone.
    QTest::newRow("list run names the projects") << true << QByteArray() << QByteArray("Beta") << QByteArray()
                                                 << Stops{RunOutcome::NotNamed} << QString("Alpha, Beta");
}

void TestReplyDispatch::consoleRunBuildsOnlyANamedProject()
{
    QFETCH(bool, listRun);
    QFETCH(QByteArray, project);
    QFETCH(QByteArray, mainProject);
    QFETCH(QByteArray, request);
    QFETCH(QList<RunOutcome>, stops);
    // A list run leaves AutoRun at 0 and is recognised by its run mode alone, so both values must
    // fit each other in each row.
    m_config.AutoRun = listRun ? 0 : 1;
    CopyCut(m_config.AutoRunProject, project.constData(), sizeof m_config.AutoRunProject);
    CopyCut(m_config.MainProject, mainProject.constData(), sizeof m_config.MainProject);
    StartCore();
    m_core->SetRunMode(listRun ? RunMode::ListRun : RunMode::UnattendedBuild);
    Connect();
    for (const char* m : {"PRJLIST", "PRJNAME Alpha", "PRJNAME Beta", "EPRJLIST", "RYXPING OK"})
        m_server->Send(m);
    // The last message shows that everything before it was handled.
    QTRY_COMPARE(m_ui->MessageTexts(), QStringList{"Server Lives !"});
    QTEST(m_ui->stops, "stops");
    // The detail is compared only for runs that stopped. value(0) gives an empty string when no
    // detail was recorded, so a missing one fails the comparison and does not read past the end.
    if (!stops.isEmpty())
        QTEST(m_ui->stopDetails.value(0), "detail");
    // A ping after the list shows what was sent before it.
    m_core->OnPingServer();
    QList<QByteArray> sent;
    // The expected traffic is the build request, if any, followed by the ping. For a run that
    // stopped it is the ping alone, which also rules out a CHKUPDT at the end of the list.
    if (!request.isEmpty())
        sent << request;
    sent << "RYXPING";
    QTRY_COMPARE(m_server->received, sent);
    // The windows' preselection is left as it was: the listed main project, else the first.
    QCOMPARE(m_core->SelectedProject(), mainProject.compare("beta", Qt::CaseInsensitive) == 0 ? 1 : 0);
}

void TestReplyDispatch::rejectedLoginAsksAgain()
{
    // The pair is what the login dialog will return. It must be set before ERRAUTH arrives, since
    // an unset answer counts as a cancelled dialog.
    m_ui->loginAnswer = std::make_pair(QString("bob"), QString("pw2"));
    Connect();
    m_server->Send("ERRAUTH");
    // The new user name goes out alone. The password pw2 is kept back until the server asks for it
    // with WPASS, as in a first login.
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"LOGIN bob"});
    QCOMPARE(m_ui->loginNotes, QStringList{"Server rejected Your login/password, try again"});
    QVERIFY(m_sink->lines.contains("Wrong User Login or password"));
    m_server->Send("WPASS !");
    QTRY_COMPARE(m_server->received.size(), 2);
    QCOMPARE(m_server->received[1], QByteArray("PASSW pw2"));
    // The new login lives in memory only.
    QVERIFY(!QFile::exists(QFile::decodeName(m_config.SettingsFile)));
}

void TestReplyDispatch::rejectedLoginCancelledDisconnects()
{
    // No loginAnswer is set, so the dialog is cancelled. For an unattended run this must end in
    // LoginRejected and not in ConnectionLost, although the connection closes as well.
    m_config.AutoRun = 1;
    Connect();
    m_server->Send("PRJLIST");
    m_server->Send("PRJNAME Alpha");
    m_server->Send("ERRAUTH");
    QTRY_VERIFY(m_sink->lines.contains("Connection closed"));
    // Taken from the rejection onwards, so that the order of the last three lines is checked and
    // nothing may stand between or after them.
    const QStringList tail = m_sink->lines.mid(m_sink->lines.indexOf("Wrong User Login or password"));
    QCOMPARE(tail, (QStringList{"Wrong User Login or password", "Disconnected from server", "Connection closed"}));
    // The names received before the rejection are removed together with the connection, so no
    // project of the old login can be chosen.
    QVERIFY(m_ui->projects.isEmpty());
    QCOMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::LoginRejected});
    // The client's lines can appear before the server has noticed the closed socket, so this has
    // to wait although the client is already done.
    QTRY_VERIFY(m_server->peerClosed);
    QVERIFY(m_core->IsCommandEnabled(Command::Connect));
}

void TestReplyDispatch::messagesWaitForAnOpenLoginDialog()
{
    // The connection reads on while the login dialog is open, but what it read waits for the
    // dialog: nothing overtakes it, and the connection's end still arrives afterwards.
    Connect();
    QStringList linesWhileOpen;
    // This runs inside the handling of ERRAUTH, while the core is still waiting for the dialog.
    // The snapshot is declared outside and captured by reference, because it is compared after the
    // dialog has returned.
    m_ui->whileAskingLogin = [this, &linesWhileOpen] {
        m_server->SendRaw(Frame("LOG after the rejection") + Frame("PRJLIST"));
        // Destroying the server closes its end right behind the two messages, so the client has
        // unread messages and the end of the connection to deal with at the same time.
        m_server.reset();
        QTRY_VERIFY(!m_core->IsConnected()); // the connection thread has read to the end
        // Gives messages and signals already queued their chance to be handled. Without this a
        // dispatcher that lets them overtake the dialog could go unnoticed.
        QCoreApplication::processEvents();
        linesWhileOpen = m_sink->lines;
    };
    m_server->Send("ERRAUTH");
    QTRY_VERIFY(m_sink->lines.contains("Connection closed"));
    // A QTRY macro that fails inside the lambda leaves only the lambda, not this function. The
    // flag is checked here so that the test stops before it uses a snapshot that was not taken.
    QVERIFY(!QTest::currentTestFailed());
    QCOMPARE(linesWhileOpen.last(), QStringLiteral("Wrong User Login or password"));
    // The lines from after the dialog, cut off at the length of the snapshot. The end of the
    // connection must be the last of them.
    const QStringList tail = m_sink->lines.mid(linesWhileOpen.size());
    QCOMPARE(tail.last(), QStringLiteral("Connection closed"));
    QVERIFY(!tail.contains("after the rejection")); // the cancelled connection's late lines are dropped
}

void TestReplyDispatch::pingAndBuildCommands()
{
    Connect();
    m_core->OnPingServer();
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"RYXPING"});
    m_server->received.clear();
    // An empty list builds the empty name; the server then says the project does not exist.
    m_core->OnBuildProject();
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"BUILD "});
    m_server->received.clear();
    m_server->Send("PRJLIST");
    m_server->Send("PRJNAME Alpha");
    m_server->Send("PRJNAME Beta");
    // The selection below needs index 1 to exist, so the test waits until both names have been
    // taken in.
    QTRY_COMPARE(m_core->Projects().size(), 2);
    m_core->OnProjectSelChange(1);
    m_core->OnBuildProject();
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"BUILD Beta"});
    // A build asked for by hand makes its project the new main project, both in memory and in the
    // settings file, so the next start can preselect it.
    QCOMPARE(QByteArray(m_config.MainProject), QByteArray("Beta"));
    QFile ini(QFile::decodeName(m_config.SettingsFile));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(ini.readAll().contains("MainProject=Beta"));
}

void TestReplyDispatch::refusedConnectionEndsTheRun()
{
    m_config.AutoRun = 1;
    quint16 port = 0;
    {
        // Port 0 lets the system choose a free port. The socket is closed at the end of the block,
        // so the number is known and nobody listens there when the client tries it.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    CopyCut(m_config.Server, "127.0.0.1", sizeof m_config.Server);
    m_config.Port = port;
    StartCore();
    // True means only that the attempt was started. The failure arrives later, which is why the
    // lines below are waited for.
    QVERIFY(m_core->OnConnectServer());
    // The failed connect says where it went and why.
    const QString line = QString("Cannot connect to 127.0.0.1:%1: Connection refused").arg(port);
    QTRY_COMPARE(m_sink->lines, (QStringList{"Connecting to server...", line}));
    QCOMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::ConnectionLost});
    // The reason given for the stop is the same text as the line shown. No box may appear, since
    // an unattended run has nobody to close it.
    QCOMPARE(m_ui->stopDetails, QStringList{line});
    QVERIFY(m_ui->messages.isEmpty());
    QVERIFY(m_core->IsCommandEnabled(Command::Connect));
    QVERIFY(!m_core->IsCommandEnabled(Command::Ping));
}

void TestReplyDispatch::serverClosingEndsTheConnection()
{
    Connect();
    m_server->Send("BUILDSTART Alpha");
    QTRY_VERIFY(m_core->IsBuilding());
    m_server.reset(); // the server goes away during the build
    // The end of the connection reaches the client through its event loop, so the state may be
    // read only after this line has appeared.
    QTRY_VERIFY(m_sink->lines.contains("Connection closed"));
    QVERIFY(!m_core->IsConnected());
    QVERIFY(m_ui->stops.isEmpty()); // not an unattended run
    // The lost build keeps Build disabled until "BUILDEND" or Disconnect.
    QVERIFY(m_core->IsBuilding());
    // Disconnect also works when the connection is already gone, and it is the way out of the
    // building state for a build whose BUILDEND can no longer arrive.
    m_core->OnDisconnectServer();
    QVERIFY(!m_core->IsBuilding());
}

void TestReplyDispatch::portOutOfRangeDoesNotWrap()
{
    // 65536 + port would reach the loopback server if the number were cut to 16 bits.
    m_config.AutoRun = 1;
    CopyCut(m_config.Server, "127.0.0.1", sizeof m_config.Server);
    // If the test server had port 40000, this would be 105536, whose low 16 bits are 40000 again.
    // A cut number would therefore connect, and the check for a peer would find it.
    m_config.Port = 65536 + m_server->Port();
    StartCore();
    QVERIFY(m_core->OnConnectServer());
    // The impossible port is not refused before the attempt: OnConnectServer returns true, and the
    // run ends like any other failed connection.
    QTRY_COMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::ConnectionLost});
    QVERIFY(!m_server->HasPeer());
}

void TestReplyDispatch::busyProjectWithRetryAsksAgain_data()
{
    QTest::addColumn<int>("autoRun");
    QTest::addColumn<bool>("asksAgain");
    QTest::newRow("unattended build") << 1 << true;
    // A build asked for by hand is refused as ever.
    QTest::newRow("build by hand") << 0 << false;
}

void TestReplyDispatch::busyProjectWithRetryAsksAgain()
{
    QFETCH(int, autoRun);
    QFETCH(bool, asksAgain);
    // The retry time is the same in both rows, so AutoRun alone decides whether a busy answer
    // leads to another request or to a box.
    m_config.AutoRun = autoRun;
    CopyCut(m_config.AutoRunProject, autoRun ? "Alpha" : "", sizeof m_config.AutoRunProject);
    StartCore();
    m_core->SetBusyRetry(1);
    Connect();
    // Connect() has left its two lines in the sink. They are dropped so that the waiting line can
    // be compared as the only one.
    m_sink->lines.clear();
    m_server->Send("ERRBUSY");
    if (!asksAgain) {
        QTRY_COMPARE(m_ui->MessageTexts(), QStringList{"Server is busy, try later"});
        return;
    }
    QTRY_COMPARE(m_sink->lines, QStringList{"Project Alpha is busy, asking again in 1 s"});
    // The server has received no request before this one. The name comes from the settings, and
    // the request goes out once the second has passed.
    QTRY_COMPARE(m_server->received, QByteArrayList{"BUILD Alpha"});
    // Busy again: another wait, never a box or an end of the run.
    m_server->Send("ERRBUSY");
    QTRY_COMPARE(m_server->received, (QByteArrayList{"BUILD Alpha", "BUILD Alpha"}));
    // One line for each busy answer. The second answer starts a full new wait, so the retry time
    // is a pause between requests here and not a limit on the whole run.
    QCOMPARE(m_sink->lines.count("Project Alpha is busy, asking again in 1 s"), 2);
    QVERIFY(m_ui->messages.isEmpty());
    QVERIFY(m_ui->stops.isEmpty());
}

// The guiless main supplies a QCoreApplication, whose event loop the sockets, timers and QTRY
// waits need, without requiring a display.
QTEST_GUILESS_MAIN(TestReplyDispatch)
#include "tst_replydispatch.moc"
