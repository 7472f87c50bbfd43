// A RyxServer --headless killed with SIGKILL mid-build: the kernel ends the build's command with
// it, the next start on the same folder ends what the command left in its group and records
// the build as stopped, and a second server on a folder in use is refused without touching the
// running one's builds.

#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/serverprocess.h"

#include <QFile>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <csignal>
#include <optional>

using namespace ryx::test;

namespace {

constexpr int WaitMs = 20000;

// The start time of `pid` in clock ticks after boot (field 22 of /proc/PID/stat), -1 when gone.
qint64 StartTime(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields[19].toLongLong() : -1;
}

struct RunningRecord
{
    QByteArray result;
    qint64 group = 0;
    qint64 started = 0;
};

// Build `id`'s record as builds.db holds it now, read beside the running server (WAL).
std::optional<RunningRecord> ReadRecord(const QString& path, int id)
{
    const QString name = QStringLiteral("killedserver-%1").arg(id);
    std::optional<RunningRecord> record;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT result, process_group, process_started FROM builds WHERE id = ?"));
            query.addBindValue(id);
            if (query.exec() && query.next())
                record = RunningRecord{query.value(0).toString().toUtf8(), query.value(1).toLongLong(),
                                       query.value(2).toLongLong()};
        }
    }
    QSqlDatabase::removeDatabase(name);
    return record;
}

} // namespace

class TestKilledServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commandDiesWithTheServer();
    void leftProcessesEndedAtNextStart();
    void secondServerLeavesBuildsAlone();

private:
    bool StartServer(ServerProcess& server);
    // Logs in and starts a build of `project`; false unless "BUILDSTART" comes.
    bool StartBuild(FramedClient& client, ServerProcess& server, const QByteArray& project);
};

void TestKilledServer::initTestCase()
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
        QSKIP("the Qt SQLite driver (libqt6sql6-sqlite) is not installed");
}

bool TestKilledServer::StartServer(ServerProcess& server)
{
    const QByteArray folder = QFile::encodeName(server.Folder());
    // Direct: the command is sleep itself. Shell: a shell whose background sleep stays in its group.
    const QByteArray ini = "[Projects]\n"
                           "Id 1=1\nName 1=Direct\nOutPath 1=" +
                           folder + "\nCompileCmd 1=sh -c \"echo $$ > direct.pid; exec sleep 300\"\n" +
                           "Id 2=2\nName 2=Shell\nOutPath 2=" + folder +
                           "\nCompileCmd 2=sh -c \"sleep 300 & echo $! > member.pid; echo $$ > shell.pid; wait\"\n"
                           "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=annapw\nName 1=Anna\nEnabled 1=1\n"
                           "[Rights]\n100-1=1\n100-2=1\n";
    return server.Ready() && server.WriteSettings(ini) && server.Start();
}

bool TestKilledServer::StartBuild(FramedClient& client, ServerProcess& server, const QByteArray& project)
{
    if (!client.LogIn(server.Port(), "anna", "annapw"))
        return false;
    client.Send("BUILD " + project);
    return client.Until("BUILDSTART " + project).endsWith("BUILDSTART " + project);
}

void TestKilledServer::commandDiesWithTheServer()
{
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY2(StartServer(server), server.Output().constData());
    FramedClient client;
    QVERIFY(StartBuild(client, server, "Direct"));
    QTRY_COMPARE_WITH_TIMEOUT(ReadPids(server.Path("direct.pid")).size(), 1, WaitMs);
    const pid_t command = ReadPids(server.Path("direct.pid")).value(0);
    const auto cleanup = qScopeGuard([command] { ::kill(-command, SIGKILL); });
    QVERIFY(ProcessAlive(command));
    // The record of the running build names the command's group and its leader's start time.
    std::optional<RunningRecord> record;
    QTRY_VERIFY_WITH_TIMEOUT((record = ReadRecord(server.Path("builds.db"), 1)) && record->group != 0, WaitMs);
    QCOMPARE(record->result, QByteArray("running"));
    QCOMPARE(record->group, qint64(command));
    QCOMPARE(record->started, StartTime(command));

    server.Kill();
    // Ended by the kernel with the server, no restart needed.
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(command), WaitMs);
}

void TestKilledServer::leftProcessesEndedAtNextStart()
{
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY2(StartServer(server), server.Output().constData());
    {
        FramedClient client;
        QVERIFY(StartBuild(client, server, "Shell"));
        QTRY_COMPARE_WITH_TIMEOUT(ReadPids(server.Path("shell.pid")).size(), 1, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(ReadPids(server.Path("member.pid")).size(), 1, WaitMs);
    }
    const pid_t shell = ReadPids(server.Path("shell.pid")).value(0);
    const pid_t member = ReadPids(server.Path("member.pid")).value(0);
    const auto cleanup = qScopeGuard([shell] { ::kill(-shell, SIGKILL); });
    std::optional<RunningRecord> record;
    QTRY_VERIFY_WITH_TIMEOUT((record = ReadRecord(server.Path("builds.db"), 1)) && record->group == shell, WaitMs);

    server.Kill();
    // The shell dies with the server; its background sleep, in the same group, does not.
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(shell), WaitMs);
    QVERIFY(ProcessAlive(member));

    QVERIFY2(server.Start(), server.Output().constData());
    const QByteArray output = server.Output();
    QVERIFY2(output.contains(" - Build 1 of Shell: the processes the last run of the server left (group " +
                             QByteArray::number(shell) + ") were ended by SIGTERM\n"),
             output.constData());
    QVERIFY(output.contains("1 build(s) left running by the last run of the server are recorded as stopped"));
    QVERIFY(!ProcessAlive(member));
    QVERIFY(!GroupAlive(shell));
    // The history says stopped, and the project builds again.
    FramedClient reader;
    QVERIFY(reader.LogIn(server.Port(), "anna", "annapw"));
    reader.Send("RYXCAPS 1");
    QCOMPARE(reader.Next(), QByteArray("RYXCAPS 1"));
    reader.Send("HISTORY 5 Shell");
    const QByteArrayList history = reader.Until("EHISTORY");
    QCOMPARE(history.size(), 2);
    QVERIFY2(history[0].startsWith("HISTREC 1\tShell\t"), history[0].constData());
    QCOMPARE(history[0].mid(8).split('\t').value(6), QByteArray("stopped"));
    reader.Send("BUILD Shell");
    QVERIFY(reader.Until("BUILDNUM 2").endsWith("BUILDNUM 2"));
    QVERIFY(server.Stop(0));
}

void TestKilledServer::secondServerLeavesBuildsAlone()
{
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY2(StartServer(server), server.Output().constData());
    FramedClient client;
    QVERIFY(StartBuild(client, server, "Shell"));
    QTRY_COMPARE_WITH_TIMEOUT(ReadPids(server.Path("member.pid")).size(), 1, WaitMs);
    const pid_t member = ReadPids(server.Path("member.pid")).value(0);
    std::optional<RunningRecord> record;
    QTRY_VERIFY_WITH_TIMEOUT((record = ReadRecord(server.Path("builds.db"), 1)) && record->group != 0, WaitMs);

    QProcess second;
    second.start(server.Path("RyxServer"), {"--headless"});
    QVERIFY(second.waitForFinished(WaitMs));
    QCOMPARE(second.exitCode(), 78);
    const QByteArray errors = second.readAllStandardError();
    QVERIFY2(errors.contains("is in use by another RyxServer (pid " + QByteArray::number(server.Pid()) + ")"),
             errors.constData());
    // The running build is untouched: its processes run, its record says running.
    QVERIFY(ProcessAlive(member));
    QCOMPARE(ReadRecord(server.Path("builds.db"), 1)->result, QByteArray("running"));
    QVERIFY(server.Stop(0));
    // Stopped in order, the build's group ends with it.
    QVERIFY(!GroupAlive(pid_t(record->group)));
}

QTEST_GUILESS_MAIN(TestKilledServer)
#include "tst_killedserver.moc"
