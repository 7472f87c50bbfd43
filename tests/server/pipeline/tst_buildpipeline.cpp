#include "common/util/text.h"
#include "support/files.h"
#include "support/gitrepo.h"
#include "support/processes.h"
#include "support/recorders.h"
#include "support/sockets.h"
#include "support/sourcesafe.h"

#include "server/core/buildrequest.h"
#include "server/core/serverparts.h"
#include "server/pipeline/buildoutput.h"
#include "server/pipeline/buildpipeline.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

using namespace ryx;
using namespace ryx::test;

namespace {

constexpr int kAnna = 100;
constexpr int kBob = 101;
constexpr int kMyApp = 200;
const char* const kMarker = "MARKER";
// A compile command that runs until the test makes the file "release" in the working folder.
const char* const kBlockingCompile = "sh -c \"while [ ! -e release ]; do sleep 0.05; done\"";
// A command that writes its process id into "started" and waits until it is ended.
const char* const kWaitingCommand = "sh -c \"echo $$ > started; exec sleep 300\"";

// The server these builds belong to.
ServerParts& Served()
{
    static ServerParts server;
    return server;
}

// A request from a bare socket: it carries the reporter that a connection would be, sending as
// long as the server runs.
struct SocketRequest : BuildRequest, BuildReporter
{
    CConnectSoc* soc = nullptr;
    ServerParts* server = nullptr;
    bool SendToRequester(const char* text) override
    {
        if (!server->context.running)
            return false;
        SendToClient(soc, text);
        return true;
    }
};

std::shared_ptr<BuildRequest> MakeRequest(const char* project, int userId, const char* login, CConnectSoc* soc,
                                          ServerParts& server = Served(), bool newer = false)
{
    auto request = std::make_shared<SocketRequest>();
    // The connection is a recipient with the newness it has when it is set.
    request->bNewerClient = newer;
    request->soc = soc;
    request->server = &server;
    qstrncpy(request->szProject, project, sizeof request->szProject);
    qstrncpy(request->szLogin, login, sizeof request->szLogin);
    request->nUserId = userId;
    request->SetConnection(soc ? request.get() : nullptr);
    return request;
}

// RunBuild of anna's request for MyApp from a newer or an older client; `recorded`: with build
// records in a fresh builds.db, so that the build is number 1.
int RunBuildFor(CConnectSoc* soc, bool newer, bool recorded = false)
{
    auto request = MakeRequest("MyApp", kAnna, "anna", soc, Served(), newer);
    if (!recorded)
        return RunBuild(Served(), request);
    QTemporaryDir folder;
    if (!folder.isValid() || !Served().records.Open(folder.path()))
        return -1;
    const int result = RunBuild(Served(), request);
    Served().records.Close();
    return result;
}

ProjectInfo LiveProject()
{
    std::lock_guard<std::recursive_mutex> guard(Served().config.Lock());
    return Served().config.Projects.at(0);
}

// Every frame sent before this call has arrived once the marker has: frames keep their order.
QStringList FramesBeforeMarker(LoopbackConnection& loop)
{
    SendToClient(loop.soc.get(), kMarker);
    if (!QTest::qWaitFor([&loop] { return !loop.frames.isEmpty() && loop.frames.last() == kMarker; }, 30000))
        return {"no marker"};
    QStringList frames = loop.frames;
    frames.removeLast();
    return frames;
}

// The event line at the end of a build that names its output file, as a pattern.
QString OutputLine()
{
    return "~MyApp: build output in .*/program/builds/MyApp/\\d{8}-\\d{6}(-\\d+)?\\.log";
}

// Event lines compared one by one; an expected text starting with "~" is a pattern.
void CompareEvents(const QStringList& actual, const QStringList& expected)
{
    QCOMPARE(actual.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        if (expected[i].startsWith('~'))
            QVERIFY2(QRegularExpression("^" + expected[i].mid(1) + "$").match(actual[i]).hasMatch(),
                     qPrintable(actual[i]));
        else
            QCOMPARE(actual[i], expected[i]);
    }
}

// Frames compared one by one: "%out%" stands for the output file, "%size%" for its size, and an
// expected text starting with "~" is a pattern.
void CompareFrames(const QStringList& frames, const QStringList& messages, const QString& out)
{
    QCOMPARE(frames.size(), messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        QString expected = messages[i];
        expected.replace("%out%", expected.startsWith('~') ? QRegularExpression::escape(out) : out);
        expected.replace("%size%", QString::number(QFileInfo(out).size()));
        if (expected.startsWith('~'))
            QVERIFY2(QRegularExpression("^" + expected.mid(1) + "$").match(frames[i]).hasMatch(),
                     qPrintable(frames[i]));
        else
            QCOMPARE(frames[i], expected);
    }
}

const QString kBuilt = "~LOG Builded file %out% : size=%size%, time: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d";

// The output file named by the last event line.
QString OutputFile(const QStringList& events)
{
    const QString prefix = ": build output in ";
    const QString last = events.value(events.size() - 1);
    const qsizetype at = last.indexOf(prefix);
    return at < 0 ? QString() : last.mid(at + prefix.size());
}

} // namespace

class TestBuildPipeline : public QObject
{
    Q_OBJECT

private:
    SourceSafeFixture m_vss;
    GitRemote m_git;
    QString m_work;

    void SetProject(const ProjectInfo& project)
    {
        ServerConfig& cfg = Served().config;
        std::lock_guard<std::recursive_mutex> guard(cfg.Lock());
        cfg.Projects = {project};
        cfg.ConfigModified = false;
    }

    ProjectInfo BaseProject(const QString& workName)
    {
        m_work = m_vss.Path("work/" + QString(workName).replace(QRegularExpression("[^A-Za-z0-9]+"), "_"));
        QDir().mkpath(m_work);
        ProjectInfo p;
        p.Id = kMyApp;
        qstrcpy(p.Name, "MyApp");
        qstrncpy(p.OutPath, m_work.toLocal8Bit(), sizeof p.OutPath);
        // The message flows of these cases without build output; the output has cases of its own.
        p.SendOutput = 0;
        return p;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_vss.Create());
        Served().context.programFolder = m_vss.Path("program") + '/';
        ServerConfig& cfg = Served().config;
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

    void init() { Served().context.running = true; }

    void gitSources_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("ref");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<int>("sendOutput");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("events");
        const QString remote = "%remote%";
        const QString at = "MyApp: sources at [0-9a-f]{7,} \\(Only version\\)";
        const QString running = "~Running git fetch .* HEAD into .* \\.\\.\\.";
        const QStringList built{"Building MyApp finished, user:anna"};
        QTest::newRow("default branch, then compiled")
            << remote << "" << false << 0
            << QStringList({"BUILDSTART MyApp", "~LOG " + at, "GETVSSOK", "LOG MyApp: Building begin...", "BUILDEND"})
            << QStringList({running, "~" + at}) + built;
        QTest::newRow("newer client: the commit fetched")
            << remote << "" << true << 0
            << QStringList({"BUILDSTART MyApp", "~GETGITOK [0-9a-f]{7,} Only version", "LOG MyApp: Building begin...",
                            "BUILDEND"})
            << QStringList({running, "~" + at}) + built;
        const QString missing = "fatal: couldn't find remote ref nope";
        const QString fetchFailed = "MyApp: getting sources from git failed, ";
        QTest::newRow("missing ref") << remote << "nope" << false << 0
                                     << QStringList({"BUILDSTART MyApp", "LOG " + missing, "ERRVSS", "BUILDEND"})
                                     << QStringList({"~Running git fetch .* nope into .* \\.\\.\\.",
                                                     "git finished with exit code: 128", fetchFailed + missing});
        QTest::newRow("newer client: missing ref")
            << remote << "nope" << true << 0
            << QStringList({"BUILDSTART MyApp", "LOG " + missing, "ERRGIT " + missing, "BUILDEND"})
            << QStringList({"~Running git fetch .* nope into .* \\.\\.\\.", "git finished with exit code: 128",
                            fetchFailed + missing});

        // The stand-in ssh refuses the host, as ssh does; at long.invalid with a 600-byte line.
        const QString ssh = "ssh://example.invalid/app.git";
        const QString unread = "fatal: Could not read from remote repository.";
        const QStringList sshEvents{"~Running git fetch ssh://example\\.invalid/app\\.git HEAD into .* \\.\\.\\.",
                                    "git finished with exit code: 128",
                                    fetchFailed + "Host key verification failed. | " + unread};
        QTest::newRow("what ssh said is in the event line")
            << ssh << "" << false << 0 << QStringList({"BUILDSTART MyApp", "LOG " + unread, "ERRVSS", "BUILDEND"})
            << sshEvents;
        QTest::newRow("newer client: the failed fetch's output, marked")
            << ssh << "" << true << 1
            << QStringList({"BUILDSTART MyApp",
                            "~OUT \\$ git clone --no-checkout -- " + QRegularExpression::escape(ssh) + " .*",
                            "~OUT Cloning into .*", "OUT Host key verification failed.", "OUT " + unread, "OUT ",
                            "OUT Please make sure you have the correct access rights", "OUT and the repository exists.",
                            "OUT = exit code 128", "LOG " + unread, "ERRGIT " + unread, "BUILDEND"})
            << sshEvents;
        QTest::newRow("the event line is cut to its largest")
            << "ssh://long.invalid/app.git"
            << "" << false << 0 << QStringList({"BUILDSTART MyApp", "LOG " + unread, "ERRVSS", "BUILDEND"})
            << QStringList({"~Running git fetch ssh://long\\.invalid/app\\.git HEAD into .* \\.\\.\\.",
                            "git finished with exit code: 128", fetchFailed + QString(539 - fetchFailed.size(), 'x')});
        const QString notRepository = "fatal: '/nonexistent/app.git' does not appear to be a git repository";
        QTest::newRow("newer client: every fatal line in the event line, the first one in ERRGIT")
            << "file:///nonexistent/app.git"
            << "" << true << 0
            << QStringList({"BUILDSTART MyApp", "LOG " + unread, "ERRGIT " + notRepository, "BUILDEND"})
            << QStringList({"~Running git fetch file:///nonexistent/app\\.git HEAD into .* \\.\\.\\.",
                            "git finished with exit code: 128", fetchFailed + notRepository + " | " + unread});
        QTest::newRow("password in the address, every line sent")
            << "file://anna:open-sesame@localhost" + remote << "" << false << 2
            << QStringList({"BUILDSTART MyApp", "~LOG Cloning into .*"}) << QStringList();
    }
    void gitSources()
    {
        QFETCH(QString, url);
        QFETCH(QString, ref);
        QFETCH(bool, newer);
        QFETCH(int, sendOutput);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, events);
        if (!QFile::exists(m_git.Url())) {
            QVERIFY(m_git.Create());
            QVERIFY(!m_git.Commit({{"main.c", "int main(void) { return 0; }\n"}}, "Only version").isEmpty());
        }
        const bool password = url.contains("open-sesame");
        url.replace("%remote%", m_git.Url());
        if (url.startsWith("ssh://")) {
            const QString ssh = m_vss.Path("refusingssh");
            QVERIFY(WriteFile(ssh,
                              "#!/bin/sh\ncase \"$*\" in\n"
                              "*long.invalid*) head -c 600 /dev/zero | tr '\\0' x >&2; echo >&2 ;;\n"
                              "*) echo 'Host key verification failed.' >&2 ;;\nesac\nexit 255\n",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            qputenv("GIT_SSH_COMMAND", QFile::encodeName(ssh));
        }
        const auto restore = qScopeGuard([] { qunsetenv("GIT_SSH_COMMAND"); });
        ProjectInfo p = BaseProject(QString("git ") + QTest::currentDataTag());
        QVERIFY(QDir(m_work).removeRecursively());
        qstrncpy(p.GitUrl, QFile::encodeName(url), sizeof p.GitUrl);
        qstrncpy(p.GitRef, ref.toUtf8(), sizeof p.GitRef);
        // SourceSafe is not asked when the project has a git address.
        qstrcpy(p.VssName, "Dev/Nope");
        qstrcpy(p.CompileCmd, "test -f main.c");
        p.SendOutput = sendOutput;
        SetProject(p);
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        // Older clients never hear of the record.
        QCOMPARE(RunBuildFor(loop.soc.get(), newer), 0);
        const QStringList frames = FramesBeforeMarker(loop);
        QTRY_VERIFY(!recorder.lines.isEmpty() && recorder.lines.last().contains("build output in"));
        if (password) {
            // Every line of the build: its frames, its output file and its event lines.
            CompareFrames(frames.mid(0, messages.size()), messages, {});
            QVERIFY(frames.contains("BUILDEND"));
            const QByteArray file = ReadFile(OutputFile(recorder.lines));
            QVERIFY(file.contains("$ git clone --no-checkout -- file://anna:****@localhost/"));
            QVERIFY(file.contains("$ git fetch -- file://anna:****@localhost/"));
            QVERIFY2(!file.contains("open-sesame"), file.constData());
            for (const QString& text : frames + recorder.lines)
                QVERIFY2(!text.contains("open-sesame"), qPrintable(text));
            return;
        }
        CompareFrames(frames, messages, {});
        CompareEvents(recorder.lines, events + QStringList{OutputLine()});
        QCOMPARE(LiveProject().LastBuildTime[0] != '\0', ref.isEmpty() && !url.contains("://"));
        // The short hash is the commit's.
        for (const QString& frame : frames) {
            if (frame.startsWith("GETGITOK "))
                QVERIFY2(m_git.Output({"rev-parse", "HEAD"}, m_git.Path("author"))
                             .startsWith(frame.split(' ')[1].toLatin1()),
                         qPrintable(frame));
        }
    }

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
        QTest::newRow("not logged in") << "MyApp" << 0 << false << ""
                                       << ""
                                       << ""
                                       << ""
                                       << "" << QStringList({"ERRRIGHTS"})
                                       << QStringList({"Build denied,  has no permission on project MyApp"}) << false;
        QTest::newRow("project busy") << "MyApp" << kAnna << true << ""
                                      << ""
                                      << ""
                                      << ""
                                      << "" << QStringList({"ERRBUSY"})
                                      << QStringList({"BUILD denied, project MyApp is beeing compiled by someone else"})
                                      << false;
        QTest::newRow("fetch failed") << "MyApp" << kAnna << false << "Dev/Nope"
                                      << "true"
                                      << ""
                                      << ""
                                      << "" << QStringList({"BUILDSTART MyApp", "ERRVSS", "BUILDEND"})
                                      << QStringList({"Running Vss Get $/Dev/Nope/*.* -W -I- -R ...",
                                                      "VSS finished with exit code: 100",
                                                      "MyApp: VSS getting sources failed, error code: 100"})
                                      << false;
        QTest::newRow("compile command cannot start")
            << "MyApp" << kAnna << false << ""
            << "/nonexistent/cc"
            << ""
            << "app.out"
            << "true"
            << QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...", "ERRBUILD", "BUILDEND"})
            << QStringList({"MyApp Build cmd failed, Error code: -1"}) << false;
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
        QTest::newRow("fetch, compile, post-build")
            << "myapp" << kAnna << false << "Dev/App"
            << "sh -c \"cp hello.c app.out\""
            << ""
            << "app.out"
            << "sh -c \"echo <<FILE>> <<FILE>> '<<file>>' > post.txt\""
            << QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...", built,
                            "LOG Running post-compile script...", "LOG Post-compile script finished", "BUILDEND"})
            << QStringList({"Running Vss Get $/Dev/App/*.* -W -I- -R ...", "Building MyApp finished, user:anna",
                            "Running post-compile script...", "Post-compile script finished"})
            << true;
        QTest::newRow("compile in its own folder")
            << "MyApp" << kAnna << false << ""
            << "sh -c \"pwd > here.txt\""
            << "cdir"
            << "cdir/here.txt"
            << "" << QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...", built, "BUILDEND"})
            << QStringList({"Building MyApp finished, user:anna"}) << true;
        QTest::newRow("nothing to do") << "MyApp" << kAnna << false << ""
                                       << ""
                                       << ""
                                       << ""
                                       << "" << QStringList({"BUILDSTART MyApp", "GETVSSOK", "BUILDEND"})
                                       << QStringList() << true;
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
        if (!out.isEmpty())
            QVERIFY(WriteFile(out, "stale output\n"));

        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        const char* login = user == kAnna ? "anna" : user == kBob ? "bob" : "";
        QCOMPARE(RunBuild(Served(), MakeRequest(request.toLocal8Bit(), user, login, loop.soc.get())), 0);

        CompareFrames(FramesBeforeMarker(loop), messages, out);
        events.replaceInStrings("%out%", out);
        if (messages.contains("BUILDSTART MyApp"))
            events << OutputLine();
        QTRY_COMPARE(recorder.lines.size(), events.size());
        CompareEvents(recorder.lines, events);

        const ProjectInfo live = LiveProject();
        QCOMPARE(live.Busy, busy ? 1 : 0);
        QCOMPARE(Served().config.ConfigModified, recorded);
        if (recorded) {
            QVERIFY(
                QRegularExpression("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d$").match(live.LastBuildTime).hasMatch());
            QCOMPARE(live.LastBuildUser, user);
        } else {
            QCOMPARE(QByteArray(live.LastBuildTime), QByteArray());
        }
        if (postCmd.contains("<<FILE>>"))
            QCOMPARE(ReadFile(m_work + "/post.txt"), (out + " " + out + " <<file>>\n").toLocal8Bit());
        if (postCmd.startsWith("touch"))
            QVERIFY(!QFile::exists(m_work + "/post.txt"));
        if (!compileDir.isEmpty())
            QCOMPARE(ReadFile(out).trimmed(), QFileInfo(m_work + "/" + compileDir).canonicalFilePath().toLocal8Bit());
    }

    void exitCodes_data()
    {
        QTest::addColumn<QString>("compileCmd");
        QTest::addColumn<QString>("postCmd");
        QTest::addColumn<int>("ignoreExitCode");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("postRan");

        const QString writes = "sh -c \"echo built > app.out";
        const QString post = "sh -c \"touch post.txt";
        const QStringList begin{"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin..."};
        const QStringList built = begin + QStringList{kBuilt, "LOG Running post-compile script..."};
        const QStringList finished{"Building MyApp finished, user:anna", "Running post-compile script..."};
        QTest::newRow("compile exits 1 with its output present")
            << writes + "; exit 1\"" << post + "\"" << 0 << begin + QStringList{"ERRBUILD", "BUILDEND"}
            << QStringList{"MyApp Build cmd failed, Error code: 1", OutputLine()} << false << false;
        QTest::newRow("compile exits 1, IgnoreExitCode 1")
            << writes + "; exit 1\"" << post + "\"" << 1
            << built + QStringList{"LOG Post-compile script finished", "BUILDEND"}
            << finished + QStringList{"Post-compile script finished", OutputLine()} << true << true;
        QTest::newRow("compile killed by a signal fails even with IgnoreExitCode 1")
            << writes + "; kill -KILL $$\"" << post + "\"" << 1 << begin + QStringList{"ERRBUILD", "BUILDEND"}
            << QStringList{"MyApp Build cmd failed, killed by signal 9", OutputLine()} << false << false;
        QTest::newRow("post-build exits 3")
            << writes + "\"" << post + "; exit 3\"" << 0 << built + QStringList{"ERRPBUILD", "BUILDEND"}
            << finished + QStringList{"Post-compile script of MyApp failed, Error code: 3", OutputLine()} << false
            << true;
        QTest::newRow("post-build exits 3, IgnoreExitCode 1")
            << writes + "\"" << post + "; exit 3\"" << 1
            << built + QStringList{"LOG Post-compile script finished", "BUILDEND"}
            << finished + QStringList{"Post-compile script finished", OutputLine()} << true << true;
        QTest::newRow("post-build killed by a signal")
            << writes + "\"" << post + "; kill -TERM $$\"" << 0 << built + QStringList{"ERRPBUILD", "BUILDEND"}
            << finished + QStringList{"Post-compile script of MyApp failed, killed by signal 15", OutputLine()} << false
            << true;
    }
    void exitCodes()
    {
        QFETCH(QString, compileCmd);
        QFETCH(QString, postCmd);
        QFETCH(int, ignoreExitCode);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, events);
        QFETCH(bool, recorded);
        QFETCH(bool, postRan);
        ProjectInfo p = BaseProject(QString("exit-") + QTest::currentDataTag());
        const QString out = m_work + "/app.out";
        qstrncpy(p.CompileCmd, compileCmd.toLocal8Bit(), sizeof p.CompileCmd);
        qstrncpy(p.Compiled, out.toLocal8Bit(), sizeof p.Compiled);
        qstrncpy(p.PostProcessCmd, postCmd.toLocal8Bit(), sizeof p.PostProcessCmd);
        p.IgnoreExitCode = ignoreExitCode;
        SetProject(p);
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        QCOMPARE(RunBuild(Served(), MakeRequest("MyApp", kAnna, "anna", loop.soc.get())), 0);

        CompareFrames(FramesBeforeMarker(loop), messages, out);
        QTRY_COMPARE(recorder.lines.size(), events.size());
        CompareEvents(recorder.lines, events);
        QCOMPARE(Served().config.ConfigModified, recorded);
        QCOMPARE(LiveProject().LastBuildTime[0] != '\0', recorded);
        QCOMPARE(QFile::exists(m_work + "/post.txt"), postRan);
        QCOMPARE(LiveProject().Busy, 0);
    }

    void sendOutput_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<QStringList>("output");

        QStringList every;
        for (int i = 1; i <= 50; ++i)
            every << QString::number(i);
        every << "err";
        // The last 40 lines of the compile's output, its command line and how it ended among them.
        const QStringList summary =
            QStringList{"... 13 lines left out ..."} + every.mid(every.size() - 39) + QStringList{"= exit code 1"};
        QTest::newRow("0: nothing, failed") << 0 << 1 << false << QStringList();
        QTest::newRow("1: last lines of a failed build") << 1 << 1 << false << summary;
        QTest::newRow("1: last lines of a failed build, newer client") << 1 << 1 << true << summary;
        QTest::newRow("1: nothing when built") << 1 << 0 << false << QStringList();
        QTest::newRow("2: every line, failed") << 2 << 1 << false << every;
        QTest::newRow("2: every line, built") << 2 << 0 << false << every;
        QTest::newRow("2: every line, newer client") << 2 << 0 << true << every;
    }
    void sendOutput()
    {
        QFETCH(int, mode);
        QFETCH(int, exitCode);
        QFETCH(bool, newer);
        QFETCH(QStringList, output);
        ProjectInfo p = BaseProject(QString("output-") + QTest::currentDataTag());
        const QByteArray command = "sh -c \"seq 1 50; echo err >&2; exit " + QByteArray::number(exitCode) + "\"";
        qstrncpy(p.CompileCmd, command, sizeof p.CompileCmd);
        p.SendOutput = mode;
        SetProject(p);
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        QCOMPARE(RunBuildFor(loop.soc.get(), newer), 0);
        const QStringList ending = exitCode == 0 ? QStringList{"BUILDEND"} : QStringList{"ERRBUILD", "BUILDEND"};
        // Output lines are marked for a newer client; the stage lines are not.
        QStringList marked = output;
        marked.replaceInStrings(QRegularExpression("^"), newer ? "OUT " : "LOG ");
        QCOMPARE(FramesBeforeMarker(loop),
                 QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin..."}) + marked + ending);
    }

    void failureShowsTheError_data()
    {
        QTest::addColumn<bool>("newer");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<QString>("fullLog");
        QTest::newRow("older client") << false << true << "";
        QTest::newRow("newer client, with its record")
            << true << true << "LOG Full log: RyxClient --console --log MyApp 1";
        QTest::newRow("newer client, no record") << true << false << "";
    }
    void failureShowsTheError()
    {
        QFETCH(bool, newer);
        QFETCH(bool, recorded);
        QFETCH(QString, fullLog);
        ProjectInfo p = BaseProject(QString("error line ") + QTest::currentDataTag());
        const char* command =
            "sh -c \"echo compiling; echo 'main.c:3:5: error: expected declaration' >&2; seq 1 100; exit 1\"";
        qstrcpy(p.CompileCmd, command);
        p.SendOutput = 1;
        SetProject(p);
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        QCOMPARE(RunBuildFor(loop.soc.get(), newer, recorded), 0);

        QStringList output{QString("$ ") + command,    "compiling", "main.c:3:5: error: expected declaration", "1", "2",
                           "... 59 lines left out ..."};
        for (int i = 62; i <= 100; ++i)
            output << QString::number(i);
        output << "= exit code 1";
        output.replaceInStrings(QRegularExpression("^"), newer ? "OUT " : "LOG ");
        if (!fullLog.isEmpty())
            output << fullLog;
        const QStringList start =
            newer && recorded ? QStringList{"BUILDSTART MyApp", "BUILDNUM 1"} : QStringList{"BUILDSTART MyApp"};
        QCOMPARE(FramesBeforeMarker(loop), start + QStringList({"GETVSSOK", "LOG MyApp: Building begin..."}) + output +
                                               QStringList({"ERRBUILD", "BUILDEND"}));
    }

    void logFileShowsARunningBuild()
    {
        ProjectInfo p = BaseProject("running");
        qstrcpy(p.Name, "Running");
        qstrcpy(p.CompileCmd, "sh -c \"echo first line; while [ ! -e release ]; do sleep 0.05; done; echo last line\"");
        SetProject(p);
        const QString folder = m_vss.Path("program/builds/Running");
        QVERIFY(QDir(folder).removeRecursively());
        const auto release = qScopeGuard([this] { WriteFile(m_work + "/release", ""); });
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        StartBuildThread(Served(), MakeRequest("Running", kAnna, "anna", loop.soc.get()));
        // Counted from before its thread runs: a stop right now waits for it.
        QCOMPARE(Served().builds.Running(), 1);
        const auto file = [&folder] {
            const QStringList files = QDir(folder).entryList(QDir::Files);
            return files.size() == 1 ? ReadFile(folder + "/" + files[0]) : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(file().endsWith("\nfirst line\n"), 30000);
        // The command waits for the release: the build has not ended.
        QVERIFY(!loop.frames.contains("BUILDEND"));
        QCOMPARE(LiveProject().Busy, 1);
        QVERIFY(WriteFile(m_work + "/release", ""));
        QTRY_VERIFY_WITH_TIMEOUT(loop.frames.contains("BUILDEND"), 30000);
        QVERIFY(file().endsWith("\nfirst line\nlast line\n= exit code 0\n"));
        QTRY_COMPARE(LiveProject().Busy, 0);
        QTRY_COMPARE(Served().builds.Running(), 0);
    }

    void longLinesAreCutToOneMessage()
    {
        ProjectInfo p = BaseProject("long lines");
        // The 2-byte character would end one byte beyond the largest message.
        QVERIFY(WriteFile(m_work + "/long.txt",
                          QByteArray(4091, 'x') + "\xc3\xa9" + "\n" + QByteArray(5000, 'y') + "\nshort\n"));
        qstrcpy(p.CompileCmd, "cat long.txt");
        p.SendOutput = 2;
        SetProject(p);
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        QCOMPARE(RunBuild(Served(), MakeRequest("MyApp", kAnna, "anna", loop.soc.get())), 0);
        const QStringList frames = FramesBeforeMarker(loop);
        QCOMPARE(frames.mid(3),
                 QStringList({"LOG " + QString(4091, 'x'), "LOG " + QString(4092, 'y'), "LOG short", "BUILDEND"}));
        // The file keeps the whole lines.
        const QByteArray file = ReadFile(OutputFile(recorder.lines));
        QVERIFY(file.contains("\n" + QByteArray(4091, 'x') + "\xc3\xa9\n" + QByteArray(5000, 'y') + "\nshort\n"));
    }

    void outputFileHoldsTheWholeBuild()
    {
        ProjectInfo p = BaseProject("output file");
        qstrcpy(p.VssName, "Dev/App");
        qstrcpy(p.CompileCmd, "sh -c \"echo compiled; echo warning >&2; exit 2\"");
        p.SendOutput = 1;
        SetProject(p);
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        QCOMPARE(RunBuild(Served(), MakeRequest("MyApp", kAnna, "anna", loop.soc.get())), 0);
        QTRY_COMPARE(recorder.lines.size(), 3);
        const QString path = OutputFile(recorder.lines);
        CompareEvents(recorder.lines.mid(2), {OutputLine()});
        const QList<QByteArray> lines = ReadFile(path).split('\n');
        QVERIFY2(QRegularExpression("^Build of MyApp by anna, \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                     .match(QString::fromLocal8Bit(lines.value(0)))
                     .hasMatch(),
                 lines.value(0).constData());
        const QByteArray ss = QFile::encodeName(m_vss.Path("vss/ss"));
        QCOMPARE(lines.mid(1),
                 QList<QByteArray>({"$ " + ss + " Get $/Dev/App/*.* -W -I- -R -Ybuilder", "$/Dev/App fetched",
                                    "= exit code 0", "$ sh -c \"echo compiled; echo warning >&2; exit 2\"", "compiled",
                                    "warning", "= exit code 2", ""}));
        QVERIFY(!ReadFile(path).contains("secret"));
        // The client got the compile's lines alone: the fetch went well.
        QCOMPARE(FramesBeforeMarker(loop),
                 QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...",
                              "LOG $ sh -c \"echo compiled; echo warning >&2; exit 2\"", "LOG compiled", "LOG warning",
                              "LOG = exit code 2", "ERRBUILD", "BUILDEND"}));
    }

    void newestOutputFilesAreKept_data()
    {
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("builds");
        QTest::newRow("LogKeep 3, four builds") << 3 << 4;
        QTest::newRow("LogKeep 1, three builds") << 1 << 3;
        QTest::newRow("LogKeep 5, as many builds") << 5 << 5;
    }
    void newestOutputFilesAreKept()
    {
        QFETCH(int, keep);
        QFETCH(int, builds);
        ProjectInfo p = BaseProject("kept files");
        // Not a file name as it stands: distinct names must stay distinct and inside builds/.
        qstrcpy(p.Name, "../My App");
        SetProject(p);
        const QString folder = m_vss.Path("program/builds/%2E.%2FMy%20App");
        QVERIFY(QDir(folder).removeRecursively());
        Served().config.LogKeep = keep;
        const auto restore = qScopeGuard([] { Served().config.LogKeep = ServerConfig::DefaultLogKeep; });
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        QStringList files;
        for (int i = 0; i < builds; ++i) {
            ScopedSink recorder;
            QCOMPARE(RunBuild(Served(), MakeRequest("../My App", kAnna, "anna", loop.soc.get())), 0);
            QTRY_COMPARE(recorder.lines.size(), 1);
            files << OutputFile(recorder.lines);
        }
        QCOMPARE(QFileInfo(files.first()).absolutePath(), folder);
        QCOMPARE(QSet<QString>(files.begin(), files.end()).size(), builds);
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), keep);
        for (qsizetype i = 0; i < files.size(); ++i)
            QVERIFY2(QFile::exists(files[i]) == (i >= builds - keep), qPrintable(files[i]));
    }

    void outputFileAfterPrunedOnesOfTheSameSecond()
    {
        // More than KeptFiles builds in one second: the first files of that second are pruned
        // already, and the next build's file must not take their numbers and sort as the oldest.
        ProjectInfo p = BaseProject("same second");
        qstrcpy(p.Name, "Busy");
        SetProject(p);
        const QString folder = m_vss.Path("program/builds/Busy");
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        // Until a build lands in the second its older files were made for.
        for (int attempt = 0; attempt < 5; ++attempt) {
            QVERIFY(QDir(folder).removeRecursively());
            const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
            for (int n = 2; n <= ServerConfig::DefaultLogKeep + 1; ++n)
                QVERIFY(WriteFile(folder + QString("/%1-%2.log").arg(stamp).arg(n), "older\n"));
            ScopedSink recorder;
            QCOMPARE(RunBuild(Served(), MakeRequest("Busy", kAnna, "anna", loop.soc.get())), 0);
            QTRY_COMPARE(recorder.lines.size(), 1);
            const QString file = OutputFile(recorder.lines);
            if (!QFileInfo(file).fileName().startsWith(stamp))
                continue;
            QVERIFY2(ReadFile(file).startsWith("Build of Busy by anna"), qPrintable(file));
            QCOMPARE(QDir(folder).entryList(QDir::Files).size(), ServerConfig::DefaultLogKeep);
            return;
        }
        QFAIL("no build landed in the second of its older files");
    }

    void keepAliveWhileQuiet()
    {
        ProjectInfo p = BaseProject("keep alive");
        qstrcpy(p.CompileCmd, kBlockingCompile);
        SetProject(p);
        Served().config.KeepAliveInterval = 1;
        const auto restore = qScopeGuard([this] {
            Served().config.KeepAliveInterval = ServerConfig::DefaultKeepAliveInterval;
            WriteFile(m_work + "/release", "");
        });
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        StartBuildThread(Served(), MakeRequest("MyApp", kAnna, "anna", loop.soc.get()));
        QVERIFY(loop.WaitFor(5));
        const QRegularExpression alive("^LOG MyApp: still building, (\\d+) s$");
        QCOMPARE(loop.frames.mid(0, 3), QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin..."}));
        const QRegularExpressionMatch first = alive.match(loop.frames[3]);
        const QRegularExpressionMatch second = alive.match(loop.frames[4]);
        QVERIFY2(first.hasMatch() && second.hasMatch(), qPrintable(loop.frames.join(" | ")));
        QVERIFY(second.captured(1).toInt() > first.captured(1).toInt());
        QVERIFY(WriteFile(m_work + "/release", ""));
        QTRY_VERIFY_WITH_TIMEOUT(loop.frames.last() == "BUILDEND", 30000);
        QTRY_COMPARE(LiveProject().Busy, 0);
    }

    void fetchPastItsLimitLeavesNoProcess()
    {
        // A stand-in ss that never ends and leaves a child that would write into the working folder.
        const QString slow = m_vss.Path("slowss/ss");
        QVERIFY(WriteFile(slow, "#!/bin/sh\n(sleep 300; echo late > late.txt) &\necho $! >> pids\necho $$ >> pids\n"
                                "echo fetching\nsleep 300\n"));
        QFile::setPermissions(slow, QFile::permissions(slow) | QFileDevice::ExeOwner);
        QVERIFY(m_vss.WriteRegistry(m_vss.Path("slowss/ssscc.dll")));
        Served().config.FetchTimeout = 1;
        const auto restore = qScopeGuard([this] {
            Served().config.FetchTimeout = ServerConfig::DefaultFetchTimeout;
            m_vss.WriteRegistry(m_vss.Path("vss/ssscc.dll"));
        });
        ProjectInfo p = BaseProject("slow fetch");
        qstrcpy(p.VssName, "Dev/App");
        qstrcpy(p.CompileCmd, "touch compiled");
        SetProject(p);
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        QCOMPARE(RunBuild(Served(), MakeRequest("MyApp", kAnna, "anna", loop.soc.get())), 0);

        QCOMPARE(FramesBeforeMarker(loop), QStringList({"BUILDSTART MyApp", "ERRVSS", "BUILDEND"}));
        QTRY_COMPARE(recorder.lines.size(), 4);
        CompareEvents(recorder.lines, {"Running Vss Get $/Dev/App/*.* -W -I- -R ...", "VSS stopped after 1 s",
                                       "MyApp: VSS getting sources failed, stopped after 1 s", OutputLine()});
        const QList<pid_t> pids = ReadPids(m_work + "/pids");
        QCOMPARE(pids.size(), 2);
        for (pid_t pid : pids) {
            QVERIFY2(!ProcessAlive(pid), qPrintable(QString::number(pid)));
            QVERIFY(!GroupAlive(pid));
        }
        QVERIFY(!QFile::exists(m_work + "/compiled"));
        QVERIFY(ReadFile(OutputFile(recorder.lines)).contains("fetching\n= stopped after 1 s\n"));
        QCOMPARE(LiveProject().LastBuildTime[0], '\0');
    }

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

        StartBuildThread(Served(), MakeRequest("MyApp", kAnna, "anna", first.soc.get()));
        StartBuildThread(Served(), MakeRequest("MYAPP", kAnna, "anna", second.soc.get()));
        QTRY_VERIFY_WITH_TIMEOUT(first.frames.size() + second.frames.size() >= 4, 30000);
        LoopbackConnection& winner = first.frames.value(0) == "BUILDSTART MyApp" ? first : second;
        LoopbackConnection& loser = &winner == &first ? second : first;
        QCOMPARE(winner.frames, QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin..."}));
        QCOMPARE(loser.frames, QStringList({"ERRBUSY"}));

        QVERIFY(WriteFile(m_work + "/release", ""));
        QVERIFY(winner.WaitFor(4));
        QCOMPARE(winner.frames.last(), QString("BUILDEND"));
        QTRY_COMPARE(LiveProject().Busy, 0);

        // Free again: the next request is accepted.
        StartBuildThread(Served(), MakeRequest("MyApp", kAnna, "anna", loser.soc.get()));
        QVERIFY(loser.WaitFor(5));
        QCOMPARE(loser.frames.mid(1),
                 QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin...", "BUILDEND"}));
        QTRY_COMPARE(LiveProject().Busy, 0);
    }

    void stoppedAtEachStage_data()
    {
        QTest::addColumn<bool>("fetches");
        QTest::addColumn<QString>("compileCmd");
        QTest::addColumn<QString>("postCmd");
        // Whether the server stops before the build begins rather than while a command waits.
        QTest::addColumn<bool>("stopFirst");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("events");

        const QString stopped = "stopped, the build was given up";
        const QStringList begin{"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin..."};
        // Whatever the stage, a stopped build says so, and nothing of the stage's own failure.
        const QStringList end{"LOG Server is stopping: the build of MyApp was given up", "ERRBUILD", "BUILDEND"};
        QTest::newRow("during the fetch")
            << true << "touch compiled"
            << "touch post.txt" << false << QStringList{"BUILDSTART MyApp"} + end
            << QStringList({"Running Vss Get $/Dev/App/*.* -W -I- -R ...", "VSS " + stopped,
                            "MyApp: VSS getting sources failed, error code: -1"});
        QTest::newRow("during the compile") << false << kWaitingCommand << "touch post.txt" << false << begin + end
                                            << QStringList({"MyApp Build cmd failed, " + stopped});
        QTest::newRow("during the post-build")
            << false << "touch compiled" << kWaitingCommand << false
            << begin + QStringList{"LOG Running post-compile script..."} + end
            << QStringList({"Building MyApp finished, user:anna", "Running post-compile script...",
                            "Post-compile script of MyApp failed, " + stopped});
        QTest::newRow("before the build began")
            << false << "touch compiled"
            << "touch post.txt" << true << QStringList{"BUILDSTART MyApp"} + end << QStringList();
    }
    void stoppedAtEachStage()
    {
        QFETCH(bool, fetches);
        QFETCH(QString, compileCmd);
        QFETCH(QString, postCmd);
        QFETCH(bool, stopFirst);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, events);
        ProjectInfo p = BaseProject(QString("stopped ") + QTest::currentDataTag());
        const QString started = m_work + "/started";
        if (fetches) {
            const QString waiting = m_vss.Path("waitingss/ss");
            QVERIFY(WriteFile(waiting, "#!/bin/sh\necho $$ > started\nexec sleep 300\n"));
            QFile::setPermissions(waiting, QFile::permissions(waiting) | QFileDevice::ExeOwner);
            QVERIFY(m_vss.WriteRegistry(m_vss.Path("waitingss/ssscc.dll")));
            qstrcpy(p.VssName, "Dev/App");
        }
        const auto restore = qScopeGuard([this] { m_vss.WriteRegistry(m_vss.Path("vss/ssscc.dll")); });
        qstrncpy(p.CompileCmd, compileCmd.toLocal8Bit(), sizeof p.CompileCmd);
        qstrncpy(p.PostProcessCmd, postCmd.toLocal8Bit(), sizeof p.PostProcessCmd);

        // A server of its own: a stopped one stops every build that comes after.
        auto server = std::make_unique<ServerParts>();
        server->context.running = true;
        server->context.programFolder = Served().context.programFolder;
        {
            ServerConfig& cfg = Served().config;
            std::lock_guard<std::recursive_mutex> guard(cfg.Lock());
            qstrcpy(server->config.VssLogin, cfg.VssLogin);
            qstrcpy(server->config.VssPassword, cfg.VssPassword);
            server->config.Users = cfg.Users;
            server->config.Rights = cfg.Rights;
        }
        server->config.Projects = {p};
        // The build thread may still use the server when a check fails.
        auto keep = qScopeGuard([&server] { (void)server.release(); });

        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        auto request = MakeRequest("MyApp", kAnna, "anna", loop.soc.get(), *server);
        if (stopFirst) {
            server->builds.StopAllBuilds();
            QCOMPARE(RunBuild(*server, request), 0);
        } else {
            StartBuildThread(*server, request);
            QTRY_COMPARE_WITH_TIMEOUT(ReadPids(started).size(), 1, 30000);
            server->builds.StopAllBuilds();
            QVERIFY(server->builds.WaitForBuilds(30000));
        }
        keep.dismiss();
        // A build thread's frames reach the socket through this thread's event loop.
        QTRY_VERIFY(loop.frames.contains("BUILDEND"));

        CompareFrames(FramesBeforeMarker(loop), messages, {});
        events << OutputLine();
        QTRY_COMPARE(recorder.lines.size(), events.size());
        CompareEvents(recorder.lines, events);
        // A build stopped before it began runs no command at all.
        QCOMPARE(ReadFile(OutputFile(recorder.lines)).endsWith("= stopped, the build was given up\n"), !stopFirst);
        for (pid_t pid : ReadPids(started))
            QVERIFY2(!ProcessAlive(pid), qPrintable(QString::number(pid)));
        // Nothing ran after the stopped stage, and nothing was recorded.
        QCOMPARE(QFile::exists(m_work + "/compiled"), !fetches && !stopFirst && compileCmd != kWaitingCommand);
        QVERIFY(!QFile::exists(m_work + "/post.txt"));
        const ProjectInfo& live = server->config.Projects.at(0);
        QCOMPARE(live.Busy, 0);
        QCOMPARE(live.LastBuildTime[0], '\0');
        QVERIFY(!server->config.ConfigModified);
    }

    void detachedBuildStillRecords()
    {
        ProjectInfo p = BaseProject("detached");
        qstrcpy(p.CompileCmd, kBlockingCompile);
        qstrcpy(p.PostProcessCmd, "true");
        SetProject(p);
        const auto release = qScopeGuard([this] { WriteFile(m_work + "/release", ""); });
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        ScopedSink recorder;
        auto request = MakeRequest("MyApp", kAnna, "anna", loop.soc.get());
        StartBuildThread(Served(), request);
        QVERIFY(loop.WaitFor(3));

        request->Detach();
        QVERIFY(request->IsDetached());
        QVERIFY(!request->Send("LOG after detach"));
        QVERIFY(WriteFile(m_work + "/release", ""));
        QTRY_COMPARE_WITH_TIMEOUT(LiveProject().Busy, 0, 30000);

        QCOMPARE(FramesBeforeMarker(loop),
                 QStringList({"BUILDSTART MyApp", "GETVSSOK", "LOG MyApp: Building begin..."}));
        QTRY_COMPARE(recorder.lines.size(), 4);
        CompareEvents(recorder.lines, {"Building MyApp finished, user:anna", "Running post-compile script...",
                                       "Post-compile script finished", OutputLine()});
        QVERIFY(LiveProject().LastBuildTime[0] != '\0');
        QCOMPARE(LiveProject().LastBuildUser, kAnna);
        QVERIFY(Served().config.ConfigModified);
    }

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
        ScopedSink recorder;
        auto request = MakeRequest("MyApp", kAnna, "anna", loop.soc.get());
        request->Detach();
        QCOMPARE(RunBuild(Served(), request), 0);
        QCOMPARE(FramesBeforeMarker(loop), QStringList());
        // Only the line naming the output file, which a detached build writes as well.
        CompareEvents(recorder.lines, events << OutputLine());
        QCOMPARE(LiveProject().Busy, 0);
    }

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
        ScopedSink recorder;
        auto request = MakeRequest("MyApp", kAnna, "anna", connected ? loop.soc.get() : nullptr);
        Served().context.running = running;
        QCOMPARE(RunBuild(Served(), request), 0);
        QCOMPARE(recorder.lines, QStringList({"Error calling Build thread !!!"}));
        Served().context.running = true;
        QCOMPARE(FramesBeforeMarker(loop), QStringList());
        QCOMPARE(LiveProject().Busy, 0);
    }

    void durations_data()
    {
        QTest::addColumn<long long>("seconds");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("seconds") << 45LL << QByteArray("45 s");
        QTest::newRow("a minute and seconds") << 123LL << QByteArray("2 min 3 s");
        QTest::newRow("an hour and minutes, no seconds") << 3725LL << QByteArray("1 h 2 min");
        QTest::newRow("a clock that went back") << -5LL << QByteArray("0 s");
    }
    void durations()
    {
        QFETCH(long long, seconds);
        QFETCH(QByteArray, text);
        QCOMPARE(DurationText(seconds), text);
    }

    void refusedRequestIsReleased()
    {
        SetProject(BaseProject("refused"));
        LoopbackConnection loop;
        QVERIFY(loop.Open());
        std::weak_ptr<BuildRequest> watch;
        for (int i = 0; i < 3; ++i) {
            auto request = MakeRequest("MyApp", kBob, "bob", loop.soc.get());
            watch = request;
            StartBuildThread(Served(), std::move(request));
            QVERIFY(loop.WaitFor(i + 1));
            QTRY_VERIFY(watch.expired());
        }
        QCOMPARE(loop.frames, QStringList({"ERRRIGHTS", "ERRRIGHTS", "ERRRIGHTS"}));
    }
};

QTEST_GUILESS_MAIN(TestBuildPipeline)
#include "tst_buildpipeline.moc"
