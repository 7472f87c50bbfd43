// The server runtime: its start results, its close, and two runtimes side by side in one
// process, each with its own program folder, configuration, port and builds.

#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/recorders.h"

#include "server/runtime/serverruntime.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace ryx;
using namespace ryx::test;

namespace {

struct ServerSetup
{
    QByteArray login;
    QByteArray password;
    QByteArray project;
    QByteArray compileCmd;
    int clientBuild;
    int version[4];
};

// RyxServer.ini for `setup` on `port`: one user who may build the one project, whose compile
// command writes out.txt in the project's folder.
QByteArray SettingsFor(const ServerSetup& setup, quint16 port, const QString& work)
{
    return "[Server]\nPort=" + QByteArray::number(port) + "\nClientBuild=" + QByteArray::number(setup.clientBuild) +
           "\nClientUrl=http://example.invalid/" + setup.login + "\n[Projects]\nId 1=10\nName 1=" + setup.project +
           "\nOutPath 1=" + QFile::encodeName(work) + "\nCompileCmd 1=" + setup.compileCmd +
           "\nCompiled 1=" + QFile::encodeName(work + "/out.txt") + "\n[Users]\nId 1=100\nLogin 1=" + setup.login +
           "\nPassword 1=" + ServerConfig::HashPassword(setup.password.constData()) + "\nName 1=" + setup.login +
           " Builder\n[Rights]\n100-10=1\n";
}

// One runtime in a program folder of its own, listening on a port taken for it.
struct RuntimeUnderTest
{
    QTemporaryDir dir;
    CServerRuntime runtime;
    quint16 port = 0;

    bool Start(const ServerSetup& setup, EventSink* sink, OperatorNotice* notice)
    {
        if (!dir.isValid())
            return false;
        runtime.SetProgramFolder(dir.path());
        runtime.SetSettingsPath(dir.filePath(QStringLiteral("RyxServer.ini")));
        runtime.SetVersion(setup.version);
        runtime.SetEventSink(sink);
        runtime.SetNotice(notice);
        // Another test may take a free port before we listen on it: then another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = FreePort();
            if (!WriteFile(dir.filePath(QStringLiteral("RyxServer.ini")), SettingsFor(setup, port, dir.path())))
                return false;
            if (!runtime.Load().Ok())
                return false;
            if (runtime.Listen().Ok())
                return true;
        }
        return false;
    }
};

QByteArrayList Login(FramedClient& client, const QByteArray& login, const QByteArray& password)
{
    client.Send("LOGIN " + login);
    client.Send("PASSW " + password);
    return client.Until("EPRJLIST");
}

} // namespace

class TestServerRuntime : public QObject
{
    Q_OBJECT

private slots:
    void twoRuntimesServeIndependently();
    void startResults_data();
    void startResults();
    void failedSaveGivesExitCode1();

private:
    RecordingSink m_sink;
};

void TestServerRuntime::twoRuntimesServeIndependently()
{
    const ServerSetup setups[2] = {
        {"anna", "secret", "Alpha", "sh -c \"echo alpha > out.txt\"", 7, {1, 0, 0, 11}},
        {"bob", "other", "Gamma", "sh -c \"echo gamma > out.txt\"", 9, {2, 1, 3, 44}},
    };
    RecordingNotice notice;
    auto a = std::make_unique<RuntimeUnderTest>();
    auto b = std::make_unique<RuntimeUnderTest>();
    QVERIFY(a->Start(setups[0], &m_sink, &notice));
    QVERIFY(b->Start(setups[1], &m_sink, &notice));
    QVERIFY(a->port != b->port);
    // B's folder holds a client program file, A's none.
    QVERIFY(WriteFile(b->dir.filePath(QStringLiteral("RyxClient")), QByteArray(300, 'z')));

    FramedClient toA;
    FramedClient toB;
    QVERIFY(toA.Connect(a->port));
    QVERIFY(toB.Connect(b->port));

    // Each knows only its own users, projects and version.
    QCOMPARE(Login(toA, "anna", "secret"), QByteArrayList({"WPASS !", "LOG Hello, anna Builder", "SRVVER  1.00.00.11",
                                                           "PRJLIST", "PRJNAME Alpha", "EPRJLIST"}));
    toB.Send("LOGIN anna");
    toB.Send("PASSW secret");
    QCOMPARE(toB.Take(2), QByteArrayList({"WPASS !", "ERRAUTH"}));
    QCOMPARE(Login(toB, "bob", "other"), QByteArrayList({"WPASS !", "LOG Hello, bob Builder", "SRVVER  2.01.03.44",
                                                         "PRJLIST", "PRJNAME Gamma", "EPRJLIST"}));

    // Each offers the client file of its own folder.
    toA.Send("CHKUPDT");
    QCOMPARE(toA.Next(), QByteArray("CLIVER 7:0  URL:http://example.invalid/anna"));
    toB.Send("CHKUPDT");
    QCOMPARE(toB.Next(), QByteArray("CLIVER 9:300 <SU> URL:http://example.invalid/bob"));

    // Each builds its own project in its own folder.
    toA.Send("BUILD Gamma");
    QCOMPARE(toA.Next(), QByteArray("ERRPRJNAME"));
    toA.Send("BUILD Alpha");
    toB.Send("BUILD Gamma");
    const QByteArrayList builtA = toA.Until("BUILDEND");
    const QByteArrayList builtB = toB.Until("BUILDEND");
    QCOMPARE(builtA.mid(0, 3), QByteArrayList({"BUILDSTART Alpha", "GETVSSOK", "LOG Alpha: Building begin..."}));
    QCOMPARE(builtB.mid(0, 3), QByteArrayList({"BUILDSTART Gamma", "GETVSSOK", "LOG Gamma: Building begin..."}));
    QCOMPARE(builtA.size(), 5);
    QCOMPARE(builtB.size(), 5);
    QCOMPARE(ReadFile(a->dir.filePath(QStringLiteral("out.txt"))), QByteArray("alpha\n"));
    QCOMPARE(ReadFile(b->dir.filePath(QStringLiteral("out.txt"))), QByteArray("gamma\n"));
    QVERIFY(QDir(a->dir.filePath(QStringLiteral("builds/Alpha"))).exists());
    QVERIFY(!QDir(a->dir.filePath(QStringLiteral("builds/Gamma"))).exists());
    QVERIFY(QDir(b->dir.filePath(QStringLiteral("builds/Gamma"))).exists());
    QVERIFY(!QDir(b->dir.filePath(QStringLiteral("builds/Alpha"))).exists());
    // The record is written after BUILDEND.
    for (RuntimeUnderTest* unit : {a.get(), b.get()})
        QTRY_VERIFY_WITH_TIMEOUT(
            [unit] {
                std::lock_guard lock(unit->runtime.Lock());
                return unit->runtime.Config().ConfigModified && unit->runtime.Config().Projects[0].Busy == 0;
            }(),
            FramedClient::WaitMs);

    // A closes with its client still connected; B goes on serving. Between the connections and
    // the log file, the shell's own step: the connections are gone, nothing is saved yet.
    const QString iniA = a->dir.filePath(QStringLiteral("RyxServer.ini"));
    bool stoppedFirst = false;
    bool savedLater = false;
    QCOMPARE(a->runtime.Shutdown([&] {
        stoppedFirst = a->runtime.Listener().AllThreadsEnded().IsSet() && !a->runtime.Context().running;
        savedLater = !ReadFile(iniA).contains("LastBuildTime");
    }),
             0);
    QVERIFY(stoppedFirst);
    QVERIFY(savedLater);
    QVERIFY(toA.WaitClosed());
    QVERIFY(a->runtime.Listener().AllThreadsEnded().IsSet());
    FramedClient late;
    QVERIFY(!late.Connect(a->port));
    toB.Send("RYXPING");
    QCOMPARE(toB.Next(), QByteArray("LOG PING OK, Server version 2.01.03.44"));
    QCOMPARE(b->runtime.Shutdown(), 0);
    QVERIFY(toB.WaitClosed());
    QVERIFY(b->runtime.Listener().AllThreadsEnded().IsSet());

    // Each saved its own build record into its own settings file.
    const QByteArray names[2] = {"Alpha", "Gamma"};
    RuntimeUnderTest* units[2] = {a.get(), b.get()};
    for (int i = 0; i < 2; ++i) {
        ServerConfig saved;
        saved.SetIniPath(units[i]->dir.filePath(QStringLiteral("RyxServer.ini")));
        QVERIFY(saved.LoadServerConfig());
        QCOMPARE(saved.Projects.size(), size_t(1));
        QCOMPARE(QByteArray(saved.Projects[0].Name), names[i]);
        QVERIFY(saved.Projects[0].LastBuildTime[0] != '\0');
        QCOMPARE(saved.Projects[0].LastBuildUser, 100);
    }
    QCOMPARE(notice.Texts(), QStringList());
    a.reset();
    b.reset();
    // The runtime that installed the sink lets go of it.
    QCOMPARE(EventLog::Instance().Sink(), nullptr);
}

void TestServerRuntime::startResults_data()
{
    QTest::addColumn<QByteArray>("settings"); // null: no settings file; %PORT%: a port in use
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("notices");

    const QStringList noListen{"Cannot start Listen Socket,\r\nCheck your preferences !"};
    QTest::newRow("no settings file: the defaults, listening on a free port")
        << QByteArray() << int(StartResult::Started) << 0 << QString() << QStringList();
    QTest::newRow("a port that is no number is refused")
        << QByteArray("[Server]\nPort=abc\n") << int(StartResult::ConfigRefused) << 78
        << QStringLiteral("Port=abc is not a port number from 1 to 65535") << QStringList();
    QTest::newRow("a port in use") << QByteArray("[Server]\nPort=%PORT%\n") << int(StartResult::ListenFailed) << 1
                                   << QStringLiteral("cannot listen on port %PORT%: Address already in use")
                                   << noListen;
}

void TestServerRuntime::startResults()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, stage);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    QFETCH(QStringList, notices);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    const QByteArray port = QByteArray::number(holder.serverPort());
    if (!settings.isNull())
        QVERIFY(WriteFile(dir.filePath(QStringLiteral("RyxServer.ini")), settings.replace("%PORT%", port)));
    reason.replace(QLatin1String("%PORT%"), QString::fromLatin1(port));

    RecordingNotice notice;
    CServerRuntime runtime;
    runtime.SetProgramFolder(dir.path());
    runtime.SetSettingsPath(dir.filePath(QStringLiteral("RyxServer.ini")));
    runtime.SetNotice(&notice);
    StartResult result = runtime.Load();
    if (result.Ok()) {
        // The default port may be taken on this machine: a free one stands in for it.
        if (settings.isNull()) {
            QCOMPARE(runtime.Config().Port, ServerConfig::DefaultPort);
            runtime.Config().Port = FreePort();
        }
        result = runtime.Listen();
    }
    QCOMPARE(int(result.stage), stage);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
    QCOMPARE(result.Ok(), stage == int(StartResult::Started));
    QCOMPARE(runtime.ListeningPort() != 0, result.Ok());
    // The notice went to the runtime's target.
    QCOMPARE(notice.Texts(), notices);
    QCOMPARE(runtime.Shutdown(), 0);
    // A refused file stays as it was: nothing was written over it.
    if (stage == int(StartResult::ConfigRefused))
        QCOMPARE(ReadFile(dir.filePath(QStringLiteral("RyxServer.ini"))), settings);
}

void TestServerRuntime::failedSaveGivesExitCode1()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    CServerRuntime runtime;
    runtime.SetProgramFolder(dir.path());
    // A folder that does not exist: the load gives the defaults, the save cannot write.
    const QString path = dir.filePath(QStringLiteral("gone/RyxServer.ini"));
    runtime.SetSettingsPath(path);
    QVERIFY(runtime.Load().Ok());
    {
        std::lock_guard lock(runtime.Lock());
        runtime.Config().ConfigModified = true;
    }
    QCOMPARE(runtime.Shutdown(), 1);
    QCOMPARE(runtime.SaveError(), QStringLiteral("cannot save the settings file %1").arg(path));
    // Once closed, a second close does nothing more and tells the same.
    QCOMPARE(runtime.Shutdown(), 1);
}

QTEST_GUILESS_MAIN(TestServerRuntime)
#include "tst_serverruntime.moc"
