/*
 * Drives whole builds through RunBuild on the test's own thread, or through StartBuildThread, and
 * compares what comes out on three sides: the frames the client receives, the lines in the event
 * log and the project's state in ServerConfig. Each test installs a single project with
 * SetProject, opens a loopback connection, hands over a request from MakeRequest and then reads
 * the results. ServerConfig, the running flag and the event sink are global, so a test must put
 * its project in place and create its EventRecorder before the build starts. Tests that use
 * threads wait for Busy to return to 0 before they end or reuse the project.
 */
#include "buildfixture.h"

#include "server/build/buildpipeline.h"
#include "server/config/serverconfig.h"
#include "server/net/buildrequest.h"
#include "server/net/serverlock.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

using namespace ryx;
using namespace ryxtest;

namespace {

// Ids that tie users, project and rights together: initTestCase gives kAnna the right to build
// kMyApp and denies it to kBob.
constexpr int kAnna = 100;
constexpr int kBob = 101;
constexpr int kMyApp = 200;
const char* const kMarker = "MARKER";
// A compile command that runs until the test makes the file "release" in the working folder.
const char* const kBlockingCompile = "sh -c \"while [ ! -e release ]; do sleep 0.05; done\"";

// Fills a request as if a client had sent it. qstrncpy cuts text that is too long and still ends
// it with a null. The connection stays owned by the LoopbackConnection, which must therefore
// outlive any sending; a null soc makes a request without connection.
std::shared_ptr<BuildRequest> MakeRequest(const char* project, int userId, const char* login, CConnectSoc* soc)
{
    auto request = std::make_shared<BuildRequest>();
    qstrncpy(request->szProject, project, sizeof request->szProject);
    qstrncpy(request->szLogin, login, sizeof request->szLogin);
    request->nUserId = userId;
    request->SetConnection(soc);
    return request;
}

// Returns a copy taken under the lock, because a build thread may be changing the project at that
// moment. It needs an earlier SetProject, as at(0) requires an entry.
ProjectInfo LiveProject()
{
    std::lock_guard<std::recursive_mutex> guard(g_serverLock);
    return ServerConfig::Instance().Projects.at(0);
}

// Every frame sent before this call has arrived once the marker has: frames keep their order.
QStringList FramesBeforeMarker(LoopbackConnection& loop)
{
    const qsizetype before = loop.frames.size();
    SendToClient(loop.soc.get(), kMarker);
    // The odd result makes the caller's comparison fail with a readable text if the marker does
    // not come or is not last.
    if (!loop.WaitFor(int(before) + 1) || loop.frames.last() != kMarker)
        return {"no marker"};
    // Only the copy loses the marker; loop.frames keeps it, so later counts on the same connection
    // include it.
    QStringList frames = loop.frames;
    frames.removeLast();
    return frames;
}

} // namespace

// All tests use one SourceSafe installation, while m_work follows the latest BaseProject call and
// names the folder of the current test or row.
class TestBuildPipeline : public QObject
{
    Q_OBJECT

private:
    SourceSafeFixture m_vss;
    QString m_work;

    // Replaces the whole list, so that LiveProject finds this project at index 0. Clearing
    // ConfigModified afterwards lets the flag show what the build itself did.
    void SetProject(const ProjectInfo& project)
    {
        std::lock_guard<std::recursive_mutex> guard(g_serverLock);
        ServerConfig& cfg = ServerConfig::Instance();
        cfg.Projects = {project};
        cfg.ConfigModified = false;
    }

    // Makes a project without commands and points m_work at its folder. Runs of other characters
    // in the name become one underscore, so "detached-fetch fails" gives
    // work/detached_fetch_fails. A folder for each name keeps the release and output files of one
    // test away from the next.
    ProjectInfo BaseProject(const QString& workName)
    {
        m_work = m_vss.Path("work/" + QString(workName).replace(QRegularExpression("[^A-Za-z0-9]+"), "_"));
        QDir().mkpath(m_work);
        ProjectInfo p;
        p.Id = kMyApp;
        qstrcpy(p.Name, "MyApp");
        qstrncpy(p.OutPath, m_work.toLocal8Bit(), sizeof p.OutPath);
        return p;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_vss.Create());
        ServerConfig& cfg = ServerConfig::Instance();
        // Must match the "builder:secret" line that SourceSafeFixture writes to users.txt, or the
        // fetch in the Dev/App row could not log in.
        qstrcpy(cfg.VssLogin, "builder");
        qstrcpy(cfg.VssPassword, "secret");
        UserInfo anna;
        anna.Id = kAnna;
        qstrcpy(anna.Login, "anna");
        UserInfo bob;
        bob.Id = kBob;
        qstrcpy(bob.Login, "bob");
        cfg.Users = {anna, bob};
        cfg.Rights = {{kAnna, kMyApp, 1}, {kBob, kMyApp, 0}};
    }

    // Runs before each test function and each data row. noConnectionIsAnError clears the flag, and
    // a check that fails there would otherwise leave it cleared for the rows that follow.
    void init() { Server().running = true; }

    // In messages and events %out% is the full path of the output file and, in messages, %size%
    // its size. A message that begins with ~ is a regular expression. recorded tells whether the
    // build must be entered as the project's last build.
    void outcomes_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("user");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("vssName");
        QTest::addColumn<QString>("compileCmd");
        QTest::addColumn<QString>("compileDir");
        QTest::addColumn<QString>("compiled");
        QTest::addColumn<QString>("postCmd");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<bool>("recorded");

        const QString built =
            "~LOG Builded file %out% : size=%size%, time: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d";
        // A refused request gets its error as the only frame: BUILDSTART is not sent, so no
        // BUILDEND follows either.
        QTest::newRow("no project of that name")
            << "Nosuch" << kAnna << false << ""
            << ""
            << ""
            << ""
            << "" << QStringList({"ERRPRJNAME"}) << QStringList({"wrong project name to build :Nosuch"}) << false;
        QTest::newRow("no right") << "MyApp" << kBob << false << ""
                                  << ""
                                  << ""
                                  << ""
                                  << "" << QStringList({"ERRRIGHTS"})
                                  << QStringList({"Build denied, bob has no permission on project MyApp"}) << false;
        // User 0 has no entry in Rights. The login is empty, which is why the event has two blanks
        // after the comma.
        QTest::newRow("not logged in") << "MyApp" << 0 << false << ""
                                       << ""
                                       << ""
                                       << ""
                                       << "" << QStringList({"ERRRIGHTS"})
                                       << QStringList({"Build denied,  has no permission on project MyApp"}) << false;
        // Here the busy flag belongs to somebody else's build, and outcomes() checks that the
        // refusal leaves it set.
        QTest::newRow("project busy") << "MyApp" << kAnna << true << ""
                                      << ""
                                      << ""
                                      << ""
                                      << "" << QStringList({"ERRBUSY"})
                                      << QStringList({"BUILD denied, project MyApp is beeing compiled by someone else"})
                                      << false;
        // The compile command would succeed, so the absent "Building begin" frame shows that the
        // build stopped at the fetch. BUILDEND is still sent, which tells the client that the
        // started build is over.
        QTest::newRow("fetch failed") << "MyApp" << kAnna << false << "Dev/Nope"
                                      << "true"
                                      << ""
                                      << ""
                                      << "" << QStringList({"BUILDSTART MyApp", "ERRVSS", "BUILDEND"})
                                      << QStringList({"Running Vss Get $/Dev/Nope/*.* -W -I- -R ...",
                                                      "VSS finished with exit code: 100",
                                                      "MyApp: VSS getting sources failed, error code: 100"})
                                      << false;
        // An empty VssName skips the fetch, yet the client still gets GETVSSOK. The post-build
        // command would succeed too, but it is not reached.
        QTest::newRow("compile command cannot start")
            << "MyApp" << kAnna << false << ""
            << "/nonexistent/cc"
            << ""
            << "app.out"
            << "true"
            << QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...", "ERRBUILD", "BUILDEND"})
            << QStringList({"MyApp Build cmd failed, Error code: -1"}) << false;
        // outcomes() puts old.out in place before the build and the command "true" writes nothing.
        // Without the deletion the stale file would pass for a fresh result. The touch command
        // would leave post.txt behind if the post-build step ran all the same.
        QTest::newRow("output missing, old output deleted first")
            << "MyApp" << kAnna << false << ""
            << "true"
            << ""
            << "old.out"
            << "touch post.txt"
            << QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...",
                            "ALRT Warning: file %out% not exist, Build failed !", "BUILDEND"})
            << QStringList({"Building MyApp finished, user:anna", "Warning: file %out% not exist, Build failed !"})
            << false;
        QTest::newRow("fetch, failing compile that writes its output, post-build")
            << "myapp" << kAnna << false << "Dev/App"
            << "sh -c \"cp hello.c app.out; exit 1\""
            << ""
            << "app.out"
            << "sh -c \"echo <<FILE>> <<FILE>> '<<file>>' > post.txt\""
            << QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...", built,
                            "LOG Running post-compile script...", "LOG Post-compile script finished", "BUILDEND"})
            << QStringList({"Running Vss Get $/Dev/App/*.* -W -I- -R ...", "Building MyApp finished, user:anna",
                            "Running post-compile script...", "Post-compile script finished"})
            << true;
        // The output is the folder that pwd prints, so its content proves where the command ran.
        QTest::newRow("compile in its own folder")
            << "MyApp" << kAnna << false << ""
            << "sh -c \"pwd > here.txt\""
            << "cdir"
            << "cdir/here.txt"
            << "" << QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...", built, "BUILDEND"})
            << QStringList({"Building MyApp finished, user:anna"}) << true;
        // With nothing to fetch, compile or run, the build still succeeds and is recorded, though
        // it leaves no event.
        QTest::newRow("nothing to do") << "MyApp" << kAnna << false << ""
                                       << ""
                                       << ""
                                       << ""
                                       << "" << QStringList({"BUILDSTART MyApp", "GETVSSOK", "BUILDEND"})
                                       << QStringList() << true;
        // A post-build command that cannot start keeps the build from being recorded, even though
        // nothing before it failed.
        QTest::newRow("post-build cannot start")
            << "MyApp" << kAnna << false << ""
            << ""
            << ""
            << ""
            << "/nonexistent/post"
            << QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG Running post-compile script...",
                            "LOG Error executing post-compile script !", "BUILDEND"})
            << QStringList({"Running post-compile script...", "Error executing post-compile script !"}) << false;
    }
    // Plays one row. RunBuild works on this thread, so the build is over when it returns, and it
    // returns 0 for refused and failed builds as well as for good ones.
    void outcomes()
    {
        QFETCH(QString, request);
        QFETCH(int, user);
        QFETCH(bool, busy);
        QFETCH(QString, vssName);
        QFETCH(QString, compileCmd);
        QFETCH(QString, compileDir);
        QFETCH(QString, compiled);
        QFETCH(QString, postCmd);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, events);
        QFETCH(bool, recorded);

        ProjectInfo p = BaseProject(QTest::currentDataTag());
        // An empty name must stay empty; with the folder put in front, the folder itself would
        // become the expected output.
        const QString out = compiled.isEmpty() ? QString() : m_work + "/" + compiled;
        qstrncpy(p.VssName, vssName.toLocal8Bit(), sizeof p.VssName);
        qstrncpy(p.CompileCmd, compileCmd.toLocal8Bit(), sizeof p.CompileCmd);
        if (!compileDir.isEmpty()) {
            QDir().mkpath(m_work + "/" + compileDir);
            qstrncpy(p.CompileDir, (m_work + "/" + compileDir).toLocal8Bit(), sizeof p.CompileDir);
        }
        qstrncpy(p.Compiled, out.toLocal8Bit(), sizeof p.Compiled);
        qstrncpy(p.PostProcessCmd, postCmd.toLocal8Bit(), sizeof p.PostProcessCmd);
        p.Busy = busy ? 1 : 0;
        SetProject(p);
        // Every row with an output starts with an old one, so a file found afterwards proves
        // nothing by itself; the rows check its size, its content or its removal.
        if (!out.isEmpty())
            QVERIFY(WriteFile(out, "stale output\n"));

        LoopbackConnection loop;
        QVERIFY(loop.Open());
        EventRecorder recorder;
        const char* login = user == kAnna ? "anna" : user == kBob ? "bob" : "";
        QCOMPARE(RunBuild(MakeRequest(request.toLocal8Bit(), user, login, loop.soc.get())), 0);

        const QStringList frames = FramesBeforeMarker(loop);
        // Must come before the loop, which indexes frames by the positions in messages.
        QCOMPARE(frames.size(), messages.size());
        for (qsizetype i = 0; i < messages.size(); ++i) {
            QString expected = messages[i];
            // In a pattern the path has to be escaped, or the dot in app.out would match any
            // character.
            expected.replace("%out%", expected.startsWith('~') ? QRegularExpression::escape(out) : out);
            // Read after the build, so it is the size of the file the build left, not of the stale
            // one.
            expected.replace("%size%", QString::number(QFileInfo(out).size()));
            if (expected.startsWith('~'))
                QVERIFY2(QRegularExpression("^" + expected.mid(1) + "$").match(frames[i]).hasMatch(),
                         qPrintable(frames[i]));
            else
                QCOMPARE(frames[i], expected);
        }
        events.replaceInStrings("%out%", out);
        // Keeps the event loop running until the lines match, so a line that is delivered late
        // still counts.
        QTRY_COMPARE(recorder.lines, events);

        const ProjectInfo live = LiveProject();
        // A build clears the flag it set itself, while the busy row must still find 1.
        QCOMPARE(live.Busy, busy ? 1 : 0);
        QCOMPARE(ServerConfig::Instance().ConfigModified, recorded);
        if (recorded) {
            QVERIFY(
                QRegularExpression("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d$").match(live.LastBuildTime).hasMatch());
            QCOMPARE(live.LastBuildUser, user);
        } else {
            // Going through QByteArray compares the text up to its null, not the addresses of the
            // arrays.
            QCOMPARE(QByteArray(live.LastBuildTime), QByteArray());
        }
        if (postCmd.contains("<<FILE>>"))
            QCOMPARE(ReadFile(m_work + "/post.txt"), (out + " " + out + " <<file>>\n").toLocal8Bit());
        if (postCmd.startsWith("touch"))
            QVERIFY(!QFile::exists(m_work + "/post.txt"));
        // Both sides must name the folder without symbolic links, since the temporary folder may
        // be reached through one.
        if (!compileDir.isEmpty())
            QCOMPARE(ReadFile(out).trimmed(), QFileInfo(m_work + "/" + compileDir).canonicalFilePath().toLocal8Bit());
    }

    // Two threads ask for the same project, spelled differently. Either may win, but only one may
    // start; the other must be told that the project is busy.
    void simultaneousPairGetsOneStart()
    {
        ProjectInfo p = BaseProject("pair");
        qstrcpy(p.CompileCmd, kBlockingCompile);
        SetProject(p);
        // A failing check must not leave the blocked command running.
        const auto release = qScopeGuard([this] { WriteFile(m_work + "/release", ""); });
        LoopbackConnection first;
        LoopbackConnection second;
        QVERIFY(first.Open() && second.Open());

        // The winner's compile blocks until the release file appears, so the project is still
        // taken when the slower request is examined, whatever the order of the threads.
        StartBuildThread(MakeRequest("MyApp", kAnna, "anna", first.soc.get()));
        StartBuildThread(MakeRequest("MYAPP", kAnna, "anna", second.soc.get()));
        // Three frames for the winner up to "Building begin" and one ERRBUSY for the loser make 4.
        // The sum is used because the winner is not known yet.
        QTRY_VERIFY_WITH_TIMEOUT(first.frames.size() + second.frames.size() >= 4, 30000);
        // value(0) gives an empty string for a connection without frames, where an index would be
        // out of range.
        LoopbackConnection& winner = first.frames.value(0) == "BUILDSTART MyApp" ? first : second;
        LoopbackConnection& loser = &winner == &first ? second : first;
        QCOMPARE(winner.frames, QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin..."}));
        QCOMPARE(loser.frames, QStringList({"ERRBUSY"}));

        QVERIFY(WriteFile(m_work + "/release", ""));
        QVERIFY(winner.WaitFor(4));
        QCOMPARE(winner.frames.last(), QString("BUILDEND"));
        // BUILDEND alone does not prove that the project is free; a request sent while Busy is
        // still 1 would be refused.
        QTRY_COMPARE(LiveProject().Busy, 0);

        // Free again: the next request is accepted.
        StartBuildThread(MakeRequest("MyApp", kAnna, "anna", loser.soc.get()));
        // The loser already holds its ERRBUSY, so the four frames of the new build bring it to 5.
        // The release file is still there, and the compile command ends at once.
        QVERIFY(loser.WaitFor(5));
        QCOMPARE(loser.frames.mid(1),
                 QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...", "BUILDEND"}));
        QTRY_COMPARE(LiveProject().Busy, 0);
    }

    // A client that is lost in mid-build must not stop the build: it runs on in silence, logs its
    // events and is recorded for the user who asked.
    void detachedBuildStillRecords()
    {
        ProjectInfo p = BaseProject("detached");
        qstrcpy(p.CompileCmd, kBlockingCompile);
        qstrcpy(p.PostProcessCmd, "true");
        SetProject(p);
        const auto release = qScopeGuard([this] { WriteFile(m_work + "/release", ""); });
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        EventRecorder recorder;
        auto request = MakeRequest("MyApp", kAnna, "anna", loop.soc.get());
        StartBuildThread(request);
        // The third frame announces the compile, which then blocks, so the detach below falls
        // inside a running build.
        QVERIFY(loop.WaitFor(3));

        request->Detach();
        QVERIFY(request->IsDetached());
        QVERIFY(!request->Send("LOG after detach"));
        QVERIFY(WriteFile(m_work + "/release", ""));
        // After the detach no frame tells of the end, which leaves the cleared busy flag as the
        // sign to wait for.
        QTRY_COMPARE_WITH_TIMEOUT(LiveProject().Busy, 0, 30000);

        // The marker goes straight through the connection, not through the request. It arrives, so
        // the missing BUILDEND is due to the detach and not to a broken connection.
        QCOMPARE(FramesBeforeMarker(loop),
                 QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin..."}));
        QTRY_COMPARE(recorder.lines, QStringList({"Building MyApp finished, user:anna",
                                                  "Running post-compile script...", "Post-compile script finished"}));
        QVERIFY(LiveProject().LastBuildTime[0] != '\0');
        QCOMPARE(LiveProject().LastBuildUser, kAnna);
        QVERIFY(ServerConfig::Instance().ConfigModified);
    }

    // The same two failures as in outcomes_data, where each ends with a line naming its error
    // code. For a detached request that last line must be absent: the fetch row keeps 2 of its 3
    // events, the compile row none.
    void detachedFailuresLeaveNoLine_data()
    {
        QTest::addColumn<QString>("vssName");
        QTest::addColumn<QString>("compileCmd");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("fetch fails") << "Dev/Nope"
                                     << "true"
                                     << QStringList({"Running Vss Get $/Dev/Nope/*.* -W -I- -R ...",
                                                     "VSS finished with exit code: 100"});
        QTest::newRow("compile cannot start") << ""
                                              << "/nonexistent/cc" << QStringList();
    }
    void detachedFailuresLeaveNoLine()
    {
        QFETCH(QString, vssName);
        QFETCH(QString, compileCmd);
        QFETCH(QStringList, events);
        ProjectInfo p = BaseProject(QString("detached-") + QTest::currentDataTag());
        qstrncpy(p.VssName, vssName.toLocal8Bit(), sizeof p.VssName);
        qstrncpy(p.CompileCmd, compileCmd.toLocal8Bit(), sizeof p.CompileCmd);
        SetProject(p);
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        EventRecorder recorder;
        auto request = MakeRequest("MyApp", kAnna, "anna", loop.soc.get());
        // Detached before the build begins, so not even BUILDSTART may reach the client.
        request->Detach();
        QCOMPARE(RunBuild(request), 0);
        QCOMPARE(FramesBeforeMarker(loop), QStringList());
        QCOMPARE(recorder.lines, events);
        QCOMPARE(LiveProject().Busy, 0);
    }

    // Either condition is enough to turn the request away: no connection in it, or a server that
    // is no longer running.
    void noConnectionIsAnError_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("running");
        QTest::newRow("request without connection") << false << true;
        QTest::newRow("server closing") << true << false;
    }
    void noConnectionIsAnError()
    {
        QFETCH(bool, connected);
        QFETCH(bool, running);
        SetProject(BaseProject("noconnection"));
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        EventRecorder recorder;
        auto request = MakeRequest("MyApp", kAnna, "anna", connected ? loop.soc.get() : nullptr);
        // Cleared only after the connection is open and the request is made, so that RunBuild
        // alone meets the closing server.
        Server().running = running;
        QCOMPARE(RunBuild(request), 0);
        QCOMPARE(recorder.lines, QStringList({"Error calling Build thread !!!"}));
        // Set again before the marker is sent, so that the check of the connection runs under
        // normal conditions.
        Server().running = true;
        QCOMPARE(FramesBeforeMarker(loop), QStringList());
        QCOMPARE(LiveProject().Busy, 0);
    }

    // Checks that a build thread lets go of its request after a refusal; a reference kept
    // somewhere would hold one more request for every attempt.
    void refusedRequestIsReleased()
    {
        SetProject(BaseProject("refused"));
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        std::weak_ptr<BuildRequest> watch;
        for (int i = 0; i < 3; ++i) {
            auto request = MakeRequest("MyApp", kBob, "bob", loop.soc.get());
            watch = request;
            // The move gives up the test's own reference, so watch expires as soon as the build
            // side drops the last one. That may happen shortly after the frame arrives, hence the
            // waiting check below.
            StartBuildThread(std::move(request));
            QVERIFY(loop.WaitFor(i + 1));
            QTRY_VERIFY(watch.expired());
        }
        QCOMPARE(loop.frames, QStringList({"ERRRIGHTS", "ERRRIGHTS", "ERRRIGHTS"}));
    }
};

// Supplies an application object without a display; the sockets and the waiting checks depend on
// its event loop.
QTEST_GUILESS_MAIN(TestBuildPipeline)
#include "tst_buildpipeline.moc"
