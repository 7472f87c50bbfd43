#include "support/files.h"
#include "support/processes.h"
#include "support/recorders.h"
#include "support/toolskip.h"

#include "server/core/buildrequest.h"
#include "server/core/serverparts.h"
#include "server/pipeline/buildpipeline.h"
#include "server/pipeline/compilefarm.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <unistd.h>

using namespace ryx;
using namespace ryx::test;

namespace {

constexpr int kAnna = 100;
constexpr int kMyApp = 200;
// Counts main.c as well, so a default project has f1.c to f15.c beside it. The ccache case spells
// this number out as 16 in its expected messages, so the two must change together.
constexpr int kCFiles = 16;
// The build replaces <<JOBS>> before it runs the command: with two hosts and no limits given it
// becomes "make -j8".
const char* const kMakeCommand = "make -j<<JOBS>>";

// The messages of one build, taken where the build hands them to its connection.
struct RecordingRequest : BuildRequest, BuildReporter
{
    QStringList sent;
    bool SendToRequester(const char* text) override
    {
        sent << QString::fromUtf8(text);
        return true;
    }
};

// The processes whose parent is `pid`.
QList<pid_t> ChildrenOf(pid_t pid)
{
    // Works on a snapshot of /proc, so a process that starts or ends during the walk may be
    // missed. Call it while `pid` still runs: once a parent has ended, its children get another
    // parent and can no longer be found this way.
    QList<pid_t> children;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QByteArray text = ReadFile(it.filePath() + QStringLiteral("/stat"));
        // A stat line reads "12 (some name) S 7 ...", and the name may itself hold spaces and
        // brackets. Cutting after the last ')' and the blank behind it leaves "S 7 ...", so
        // fields[1] is the parent's id. Text without a ')' gives no fields and the folder is
        // passed over, as for those in /proc that are no process.
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : text.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == pid)
            children << static_cast<pid_t>(it.fileName().toInt());
    }
    return children;
}

// True if something takes a connection on this loopback port within half a second. It cannot tell
// who is listening, so callers pass a port they got from FreePort themselves.
bool Accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(500);
}

// One distccd on a loopback port of its own, with its own log. As root it runs as Debian's
// distccd account, which must be able to write the log.
class Daemon
{
public:
    // Stops the process before m_process is destroyed, also when a failed check ended the run
    // early.
    ~Daemon() { Stop(); }

    bool Start(const QString& folder)
    {
        // Each start takes a new port and with it a new log name, so Compiled() begins at zero
        // again after a restart. The port stays set when a later step fails; NeedDaemons therefore
        // also tests whether the port answers.
        port = FreePort();
        if (port == 0)
            return false;
        // The log is created empty beforehand, readable and writable for everyone (0x6666 in Qt's
        // flags), because the daemon may run under another account than the test.
        log = QStringLiteral("%1/distccd-%2.log").arg(folder).arg(port);
        if (!WriteFile(log, {}, QFile::Permissions(0x6666)))
            return false;
        // --no-detach keeps distccd as the direct child of m_process, so that its process id and
        // its end are the daemon's own. Stop relies on both.
        m_process.setProgram(QStandardPaths::findExecutable(QStringLiteral("distccd")));
        m_process.setArguments({"--daemon", "--no-detach", "--allow", "127.0.0.1", "--listen", "127.0.0.1", "--port",
                                QString::number(port), "--log-file", log});
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        // A started process does not listen yet. Waiting for the first accepted connection keeps a
        // build from meeting a refused port and reporting the host as failed.
        return QTest::qWaitFor([this] { return Accepts(port); }, 10000);
    }

    // Its preforked children outlive it by about a second: the port refuses once they are gone.
    bool Stop()
    {
        // Makes a second call harmless and lets a daemon that was never started count as stopped.
        // It also guards the kill below: without a process the id is 0, and kill(0, ...) would
        // signal the test's own process group.
        if (m_process.state() == QProcess::NotRunning)
            return true;
        const pid_t pid = static_cast<pid_t>(m_process.processId());
        // The children are listed before the parent gets its signal, because afterwards they are
        // no longer its children and would not be found.
        const QList<pid_t> children = ChildrenOf(pid);
        ::kill(pid, SIGTERM);
        const bool ended = m_process.waitForFinished(10000);
        for (pid_t child : children)
            ::kill(child, SIGTERM);
        // Waits until none of the listed children is alive, since one that remains could still
        // hold the listening socket and answer on the port.
        const bool childrenGone = QTest::qWaitFor(
            [&children] { return std::none_of(children.begin(), children.end(), ProcessAlive); }, 10000);
        return ended && childrenGone && !Accepts(port);
    }

    // The sources this daemon compiled, one per job.
    QStringList Compiled() const
    {
        // The greedy ".*" runs up to the last blank of the line, so the captured word is the
        // line's last one, the source. Multiline mode lets "$" match at each line end instead of
        // only at the end of the log.
        static const QRegularExpression job(QStringLiteral("COMPILE_OK .* (\\S+)$"),
                                            QRegularExpression::MultilineOption);
        // In log order and with repeats: a source compiled twice is listed twice, which the CMake
        // case needs to prove that each went out once.
        QStringList sources;
        for (auto it = job.globalMatch(QString::fromUtf8(ReadFile(log))); it.hasNext();)
            sources << it.next().captured(1);
        return sources;
    }

    QByteArray Host(const char* options = "") const { return "127.0.0.1:" + QByteArray::number(port) + options; }

    // 0 means there is no daemon to use: not started yet, no free port found, or given up by a
    // case that stopped it.
    quint16 port = 0;
    QString log;

private:
    QProcess m_process;
};

// What one build left behind, copied out by Build so that it can be examined after the request is
// gone. buildLog and buildLogPath stay empty if the event lines never named a build log.
struct BuildSeen
{
    QStringList sent;
    QStringList events;
    QByteArray buildLog;
    QString buildLogPath;

    bool Built() const
    {
        // Both messages are compared as whole lines. BUILDEND alone is not enough: the build
        // counts as good only if ERRBUILD was not sent as well.
        return sent.contains(QStringLiteral("BUILDEND")) && !sent.contains(QStringLiteral("ERRBUILD"));
    }
    // The "LOG MyApp: ..." lines that match `pattern`.
    QStringList Lines(const QString& pattern) const
    {
        // The pattern is put between "^LOG MyApp: " and "$" without brackets of its own, so it
        // must cover the whole rest of the line, and alternatives need a group: "a|b" would lose
        // one anchor on each side.
        return sent.filter(QRegularExpression(QStringLiteral("^LOG MyApp: ") + pattern + QStringLiteral("$")));
    }
    // The value of a variable the build log shows after the command line.
    QByteArray Variable(const QByteArray& name) const
    {
        // The first line that starts with "NAME=" wins. A missing variable and one set to nothing
        // both give an empty value, so a caller cannot tell them apart.
        for (const QByteArray& line : buildLog.split('\n'))
            if (line.startsWith(name + '='))
                return line.mid(name.size() + 1);
        return {};
    }
};

// The counts of a "N of M compile jobs ran on H distcc hosts, L locally" line, or empty.
QList<int> CountLine(const QStringList& lines)
{
    // "hosts?" accepts the singular of a one-host build. The result keeps the order of the line:
    // "12 of 16 compile jobs ran on 2 distcc hosts, 4 locally" gives {12, 16, 2, 4}. Callers must
    // check for size 4 before they index it.
    static const QRegularExpression count(
        QStringLiteral("^LOG MyApp: (\\d+) of (\\d+) compile jobs ran on (\\d+) distcc hosts?, (\\d+) locally$"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = count.match(line);
        if (m.hasMatch())
            return {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()};
    }
    return {};
}

QString MachineCoresByNproc()
{
    // Asks a separate program, so that the expected job count does not come from the server's own
    // code. If nproc cannot run, the result is empty and the comparison fails.
    QProcess nproc;
    nproc.start(QStringLiteral("nproc"), QStringList());
    nproc.waitForFinished(10000);
    return QString::fromLatin1(nproc.readAllStandardOutput().trimmed());
}

} // namespace

class TestCompileFarm : public QObject
{
    Q_OBJECT

private:
    // Declared before the daemons on purpose of order: members are destroyed in reverse, so both
    // daemons end before the folder with their logs is removed.
    QTemporaryDir m_root;
    ServerParts m_server;
    Daemon m_first;
    Daemon m_second;
    // The folder of the current case's project. MakeCProject or the case itself sets it, and
    // Project builds the output path from it.
    QString m_work;
    // Counts up for each source folder and each ccache folder, so no two cases share one.
    int m_projects = 0;

    static bool Have(const char* program)
    {
        return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
    }

    // Debian's distccd runs only compilers that /usr/lib/distcc names; distcc asks for the
    // target-prefixed ones (x86_64-linux-gnu-gcc).
    static QString WhitelistGap()
    {
        // Gives the first compiler name that is missing, or an empty string if both are there.
        // With the target x86_64-linux-gnu it looks for x86_64-linux-gnu-gcc and
        // x86_64-linux-gnu-g++. If gcc itself cannot run, the target is empty and "-gcc" is
        // reported as the gap.
        QProcess gcc;
        gcc.start(QStringLiteral("gcc"), {QStringLiteral("-dumpmachine")});
        gcc.waitForFinished(10000);
        const QString target = QString::fromLatin1(gcc.readAllStandardOutput().trimmed());
        for (const QString& compiler : {target + "-gcc", target + "-g++"})
            if (!QFileInfo::exists("/usr/lib/distcc/" + compiler))
                return compiler;
        return {};
    }

    // A fresh working folder with `files` C files (one of them main) and a Makefile.
    QString MakeCProject(int files = kCFiles)
    {
        m_work = m_root.filePath(QStringLiteral("work/%1").arg(++m_projects));
        QByteArray calls;
        // Starts at 1 because main.c is one of the `files`: 16 gives f1.c to f15.c, and 1 gives
        // main.c alone with no calls. The project number goes into each function, so the sources
        // of two projects differ in content too.
        for (int i = 1; i < files; ++i) {
            WriteFile(QStringLiteral("%1/f%2.c").arg(m_work).arg(i),
                      QByteArray("int f") + QByteArray::number(i) + "(int x) { return x * " + QByteArray::number(i) +
                          " + " + QByteArray::number(m_projects) + "; }\n");
            calls += "    s += f" + QByteArray::number(i) + "(s);\n";
        }
        QByteArray declarations;
        for (int i = 1; i < files; ++i)
            declarations += "int f" + QByteArray::number(i) + "(int);\n";
        WriteFile(m_work + "/main.c",
                  declarations + "int main(void)\n{\n    int s = 1;\n" + calls + "    return s == 0;\n}\n");
        // The wildcard picks up whatever .c files were written, one compile job each. "app" comes
        // first and is thus the default target; its link is one more call of cc, which the farm's
        // counts must leave out.
        WriteFile(m_work + "/Makefile", "OBJS := $(patsubst %.c,%.o,$(wildcard *.c))\n"
                                        "app: $(OBJS)\n\tcc -o app $(OBJS)\n"
                                        "%.o: %.c\n\tcc -c $< -o $@\n");
        return m_work;
    }

    // `distribute` is 0 for no farm, 1 for distcc and 2 for pump mode. `compiled` is the file the
    // command should produce, relative to m_work. Texts longer than the fixed fields are cut by
    // qstrncpy without notice.
    ProjectInfo Project(const char* command, int distribute, int ccache, const char* compiled = "app")
    {
        ProjectInfo p;
        p.Id = kMyApp;
        qstrcpy(p.Name, "MyApp");
        qstrncpy(p.OutPath, QFile::encodeName(m_work), sizeof p.OutPath);
        qstrncpy(p.CompileCmd, command, sizeof p.CompileCmd);
        qstrncpy(p.Compiled, QFile::encodeName(m_work + '/' + compiled), sizeof p.Compiled);
        p.SendOutput = 0;
        p.Distribute = distribute;
        p.Ccache = ccache;
        return p;
    }

    // `hosts` is written into the config even when the project does not distribute, which lets a
    // case check that it is then left unused.
    BuildSeen Build(const ProjectInfo& project, const QByteArray& hosts)
    {
        {
            // The config is changed under its own lock, and the lock is released before RunBuild.
            // The list is replaced, so the build sees this one project.
            std::lock_guard<std::recursive_mutex> guard(m_server.config.Lock());
            m_server.config.Projects = {project};
            qstrncpy(m_server.config.DistccHosts, hosts, sizeof m_server.config.DistccHosts);
        }
        auto request = std::make_shared<RecordingRequest>();
        qstrcpy(request->szProject, "MyApp");
        qstrcpy(request->szLogin, "anna");
        request->nUserId = kAnna;
        // The request is also its own connection: both are the same object, so the receiver of the
        // messages lives as long as the request.
        request->SetConnection(request.get());
        // Must exist before RunBuild, or the first event lines would be lost.
        ScopedSink events;
        RunBuild(m_server, request);
        BuildSeen seen;
        // Messages to the client are complete when RunBuild returns, so they are taken at once;
        // only the events need the wait below.
        seen.sent = request->sent;
        // The event lines arrive through the event list; the last one names the build log.
        if (!QTest::qWaitFor(
                [&events] { return !events.lines.isEmpty() && events.lines.last().contains("build output in"); },
                10000))
            qWarning("no event line names the build log");
        // After a timeout these may be incomplete. The build log then stays empty, and the case
        // fails at its own checks with the warning as a hint.
        seen.events = events.lines;
        const QString prefix = QStringLiteral("MyApp: build output in ");
        if (!seen.events.isEmpty() && seen.events.last().startsWith(prefix)) {
            seen.buildLogPath = seen.events.last().mid(prefix.size());
            seen.buildLog = ReadFile(seen.buildLogPath);
        }
        return seen;
    }

    // Where the daemons' logs stand now, for RanSince.
    QList<qsizetype> Marks() const { return {m_first.Compiled().size(), m_second.Compiled().size()}; }
    // The sources the daemons compiled since `marks`.
    QStringList RanSince(const QList<qsizetype>& marks) const
    {
        // Skips as many entries of each log as were there at the mark. This holds only while
        // neither daemon is restarted in between, since a restart begins a new log.
        return m_first.Compiled().mid(marks[0]) + m_second.Compiled().mid(marks[1]);
    }

    QByteArray BothHosts(const char* options = "") const
    {
        return m_first.Host(options) + ' ' + m_second.Host(options);
    }

    void NeedDaemons()
    {
        if (!Have("distccd") || !Have("distcc"))
            RYX_SKIP_MISSING_TOOL("distcc (Debian's distcc package)");
        const QString gap = WhitelistGap();
        if (!gap.isEmpty())
            QSKIP(qPrintable("Debian's distccd compiles only what /usr/lib/distcc names and " + gap +
                             " is missing there: update-distcc-symlinks (as root) adds it"));
        for (Daemon* daemon : {&m_first, &m_second})
            if (daemon->port == 0 || !Accepts(daemon->port)) {
                daemon->Stop();
                QVERIFY(daemon->Start(m_root.filePath(QStringLiteral("daemons"))));
            }
    }

    // A ccache of this case's own, so that an earlier run cannot give hits.
    void FreshCcache()
    {
        // qputenv changes the whole test process and the setting stays for the cases that follow.
        const QString dir = m_root.filePath(QStringLiteral("ccache/%1").arg(++m_projects));
        QVERIFY(QDir().mkpath(dir));
        qputenv("CCACHE_DIR", QFile::encodeName(dir));
    }

private slots:
    void initTestCase()
    {
        // Later paths are all built below this folder. A temporary folder is private to its owner
        // at first, so the next steps open it: others may pass through the root (0x7755) and also
        // create files in "daemons" (0x7777).
        QVERIFY(m_root.isValid());
        // distccd's account writes its log in here.
        QVERIFY(QFile::setPermissions(m_root.path(), QFile::Permissions(0x7755)));
        QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("daemons"))));
        QVERIFY(QFile::setPermissions(m_root.filePath(QStringLiteral("daemons")), QFile::Permissions(0x7777)));
        // Needs the closing slash, because paths are made by plain appending, as in programFolder
        // + "builds/MyApp/".
        m_server.context.programFolder = m_root.filePath(QStringLiteral("program")) + '/';
        m_server.context.running = true;
        UserInfo anna;
        anna.Id = kAnna;
        qstrcpy(anna.Login, "anna");
        m_server.config.Users = {anna};
        // Ties the user to the project by the same ids that Project and Build put into the project
        // and the request.
        m_server.config.Rights = {{kAnna, kMyApp, 1}};
        // Debian 12 ships the whitelist empty until update-distcc-symlinks runs; as root the test
        // fills it, as anyone else the cases that need it say why they skip.
        if (Have("update-distcc-symlinks") && ::geteuid() == 0 && !WhitelistGap().isEmpty())
            QProcess::execute(QStringLiteral("update-distcc-symlinks"), {});
    }

    void cleanupTestCase()
    {
        // Also passes when the daemons never ran, since Stop is then true at once. If the first
        // check fails, the second daemon is still stopped by its destructor.
        QVERIFY(m_first.Stop());
        QVERIFY(m_second.Stop());
    }

    // The counts come from distcc's own log lines of one build; these are lines distcc 3.4 wrote.
    void countsFromDistccLog_data()
    {
        QTest::addColumn<QByteArray>("log");
        QTest::addColumn<QList<int>>("counts"); // jobs, remote, hosts
        QTest::addColumn<QByteArrayList>("failed");
        // The number in brackets tells the jobs apart, as parallel calls share one log. Jobs 11
        // and 12 each ended on a remote host, which gives {2, 2, 2}. Call 13 ran on localhost but
        // has no "compile from" line and names no source, so it is no job.
        QTest::newRow("two hosts, a link not counted")
            << QByteArray("distcc[11] compile from f1.c to f1.o\n"
                          "distcc[11] exec on 127.0.0.1:3633: x86_64-linux-gnu-gcc -c f1.c -o f1.o\n"
                          "distcc[11] cpp f1.c on localhost completed ok\n"
                          "distcc[11] compile f1.c on 127.0.0.1:3633 completed ok\n"
                          "distcc[12] compile from f2.c to f2.o\n"
                          "distcc[12] exec on 127.0.0.1:3634,cpp,lzo: x86_64-linux-gnu-gcc -c f2.c -o f2.o\n"
                          "distcc[12] compile f2.c on 127.0.0.1:3634,cpp,lzo completed ok\n"
                          "distcc[13] (dcc_scan_args) called for link?  i give up\n"
                          "distcc[13] exec on localhost: x86_64-linux-gnu-gcc -o app f1.o f2.o\n"
                          "distcc[13] compile (null) on localhost completed ok\n")
            << QList<int>{2, 2, 2} << QByteArrayList();
        // Job 21 was refused by port 3634 and finished on 3633, so it is still remote; job 22 fell
        // back to localhost. That makes 2 jobs, 1 remote, 1 host that did work. Port 3634 let both
        // jobs down but is listed once.
        QTest::newRow("a refused connection, the job done by the other host")
            << QByteArray("distcc[21] compile from f4.c to f4.o\n"
                          "distcc[21] exec on 127.0.0.1:3634: x86_64-linux-gnu-gcc -c f4.c -o f4.o\n"
                          "distcc[21] ERROR: nonblocking connect to 127.0.0.1:3634 failed: Connection refused\n"
                          "distcc[21] exec on 127.0.0.1:3633: x86_64-linux-gnu-gcc -c f4.c -o f4.o\n"
                          "distcc[21] compile f4.c on 127.0.0.1:3633 completed ok\n"
                          "distcc[22] compile from f5.c to f5.o\n"
                          "distcc[22] exec on 127.0.0.1:3634: x86_64-linux-gnu-gcc -c f5.c -o f5.o\n"
                          "distcc[22] Warning: failed to distribute f5.c to 127.0.0.1:3634, running locally instead\n"
                          "distcc[22] exec on localhost: x86_64-linux-gnu-gcc -c f5.c -o f5.o\n"
                          "distcc[22] compile f5.c on localhost completed ok\n")
            << QList<int>{2, 1, 1} << QByteArrayList{"127.0.0.1:3634"};
        // A source that fails on the host fails locally too: the host did its part.
        QTest::newRow("a compile error is no host failure")
            << QByteArray("distcc[31] compile from bad.c to bad.o\n"
                          "distcc[31] exec on 127.0.0.1:3633: x86_64-linux-gnu-gcc -c bad.c -o bad.o\n"
                          "distcc[31] ERROR: compile bad.c on 127.0.0.1:3633 failed\n"
                          "distcc[31] Warning: failed to distribute bad.c to 127.0.0.1:3633, running locally instead\n"
                          "distcc[31] exec on localhost: x86_64-linux-gnu-gcc -c bad.c -o bad.o\n"
                          "distcc[31] ERROR: compile bad.c on localhost failed\n"
                          "distcc[32] compile from ok.c to ok.o\n"
                          "distcc[32] exec on 127.0.0.1:3633: x86_64-linux-gnu-gcc -c ok.c -o ok.o\n"
                          "distcc[32] compile ok.c on 127.0.0.1:3633 completed ok\n")
            << QList<int>{1, 1, 1} << QByteArrayList();
    }
    // In the last row job 31 failed on the host and on localhost, so it counts neither as a job
    // nor against the host; only job 32 remains, hence {1, 1, 1} and no failed host.
    void countsFromDistccLog()
    {
        QFETCH(QByteArray, log);
        QFETCH(QList<int>, counts);
        QFETCH(QByteArrayList, failed);
        const FarmCounts c = CountDistccLog(log);
        // The extra brackets are needed: QCOMPARE is a macro, and the commas inside the braces
        // would otherwise split its arguments.
        QCOMPARE((QList<int>{c.jobs, c.remote, c.hosts}), counts);
        QCOMPARE(c.failedHosts, failed);
    }

    void pumpHostOptions_data()
    {
        QTest::addColumn<QByteArray>("hosts");
        QTest::addColumn<QByteArrayList>("lacking");
        // The options may come in either order and after a "/8" job limit, runs of blanks are
        // allowed, and localhost needs no options.
        QTest::newRow("all with cpp and lzo")
            << QByteArray("a:3633/8,cpp,lzo  b,lzo,cpp localhost/2") << QByteArrayList();
        // "--randomize" is an option of the list and not a host, so it is not reported. The hosts
        // that lack something come back as written, "a,cpp" with its option.
        QTest::newRow("cpp without lzo, none at all")
            << QByteArray("--randomize a,cpp b c/4,lzo,cpp") << QByteArrayList{"a,cpp", "b"};
    }
    void pumpHostOptions()
    {
        QFETCH(QByteArray, hosts);
        QFETCH(QByteArrayList, lacking);
        QCOMPARE(HostsWithoutPumpOptions(hosts), lacking);
    }

    // Without the farm <<JOBS>> is the machine's cores and the command keeps the server's
    // environment.
    void jobsWithoutFarm()
    {
        // Only the folder is used. The command compiles nothing, and jobs.txt takes the place of
        // the built file.
        MakeCProject(2);
        const BuildSeen seen =
            Build(Project("sh -c \"echo <<JOBS>> > jobs.txt; echo PATH=$PATH > path.txt\"", 0, 0, "jobs.txt"), {});
        QVERIFY2(seen.Built(), qPrintable(seen.sent.join('\n')));
        QCOMPARE(QString::fromLatin1(ReadFile(m_work + "/jobs.txt").trimmed()), MachineCoresByNproc());
        QCOMPARE(ReadFile(m_work + "/path.txt").trimmed(), "PATH=" + qgetenv("PATH"));
        // No farm and no ccache line may reach the client. The group keeps the alternatives inside
        // the anchors that Lines adds.
        QVERIFY(seen.Lines(".*(compile job|distcc|ccache).*").isEmpty());
    }

    void spreadOverTwoHosts()
    {
        NeedDaemons();
        MakeCProject();
        // The farm's logs of a build whose build log was pruned go too; the others stay.
        const QString builds = m_server.context.programFolder + "builds/MyApp/";
        // Build 000000 has farm logs but no build log, so both must go; build 000001 still has its
        // build log and keeps its distcc log.
        QVERIFY(WriteFile(builds + "19990101-000000.distcc.log", "old"));
        QVERIFY(WriteFile(builds + "19990101-000000.ccache.log", "old"));
        QVERIFY(WriteFile(builds + "19990101-000001.log", "kept"));
        QVERIFY(WriteFile(builds + "19990101-000001.distcc.log", "kept"));
        const QList<qsizetype> marks = Marks();
        const BuildSeen seen = Build(Project(kMakeCommand, 1, 0), BothHosts());
        QVERIFY2(seen.Built(), qPrintable(seen.sent.join('\n') + seen.buildLog));
        QVERIFY(!QFileInfo::exists(builds + "19990101-000000.distcc.log"));
        QVERIFY(!QFileInfo::exists(builds + "19990101-000000.ccache.log"));
        QVERIFY(QFileInfo::exists(builds + "19990101-000001.distcc.log"));
        const QList<int> count = CountLine(seen.sent);
        QVERIFY2(count.size() == 4, qPrintable(seen.sent.join('\n')));
        QCOMPARE(count[1], kCFiles);
        // Each job is counted either as remote or as local, so the two add up to all 16. How many
        // of them fall back to localhost is not fixed, which is why no exact share is expected.
        QCOMPARE(count[0] + count[3], kCFiles);
        QCOMPARE(count[2], 2);
        // A daemon writes a job's line once it has sent the object back.
        QTRY_COMPARE(RanSince(marks).size(), qsizetype(count[0]));
        // Checked after the wait above, when the lines of all remote jobs have arrived. It proves
        // from the daemons' side that both hosts had work.
        QVERIFY2(m_first.Compiled().size() > marks[0] && m_second.Compiled().size() > marks[1],
                 qPrintable(RanSince(marks).join(' ')));
        // mid(4) drops "LOG ", because the event list holds the same text without that word. If no
        // such message was sent, value(0) is empty and the check fails.
        QVERIFY(seen.events.contains(seen.sent.filter(QRegularExpression("compile jobs ran on")).value(0).mid(4)));
        QVERIFY(seen.Lines("distcc host .*").isEmpty());

        // distcc counts 4 slots per host; the variables follow the command line in the build log.
        QVERIFY2(seen.buildLog.contains("$ make -j8\n"), seen.buildLog.constData());
        // The folder of distcc's compiler links must come first, or cc would be found as the plain
        // compiler and nothing would be distributed.
        QVERIFY(seen.Variable("PATH").startsWith("/usr/lib/distcc:"));
        QCOMPARE(seen.Variable("DISTCC_HOSTS"), BothHosts());
        QCOMPARE(seen.Variable("DISTCC_FALLBACK"), QByteArray("1"));
        const QString distccDir = QFile::decodeName(seen.Variable("DISTCC_DIR"));
        QVERIFY(!distccDir.isEmpty());
        QVERIFY2(!QFileInfo::exists(distccDir), "the build's DISTCC_DIR is removed after it");
        const QString distccLog = QFile::decodeName(seen.Variable("DISTCC_LOG"));
        // chopped(4) removes ".log", so the distcc log stands beside the build log under the same
        // stem: "x.log" and "x.distcc.log".
        QCOMPARE(distccLog, seen.buildLogPath.chopped(4) + ".distcc.log");
        QVERIFY(ReadFile(distccLog).contains("completed ok"));
    }

    // A host that is down: the jobs go elsewhere, and the client hears it once.
    void stoppedHostFallsBack()
    {
        NeedDaemons();
        // The port number outlives Stop, so Host() still names the address that now refuses
        // connections.
        QVERIFY(m_second.Stop());
        // The port is cleared only when the case ends, as the host list and the expected warning
        // below need it. 0 makes the next NeedDaemons start a new daemon, even if some other
        // program has taken the old port by then.
        auto restart = qScopeGuard([this] { m_second.port = 0; });
        MakeCProject();
        // distcc tries its hosts in their order: the stopped one first.
        const BuildSeen seen = Build(Project(kMakeCommand, 1, 0), m_second.Host() + ' ' + m_first.Host());
        QVERIFY2(seen.Built(), qPrintable(seen.sent.join('\n') + seen.buildLog));
        const QString warning = "LOG MyApp: distcc host " + m_second.Host() + " failed, its jobs ran elsewhere";
        // Compares the whole list, so one warning is required however many jobs the stopped host
        // let down.
        QCOMPARE(seen.Lines("distcc host .*"), QStringList{warning});
        QVERIFY(seen.events.contains(warning.mid(4)));
        const QList<int> count = CountLine(seen.sent);
        QVERIFY2(count.size() == 4, qPrintable(seen.sent.join('\n')));
        QCOMPARE(count[1], kCFiles);
        // If every job fell back to localhost, no host did any work and the count of hosts is 0;
        // otherwise it is the one that still runs.
        QCOMPARE(count[2], count[0] > 0 ? 1 : 0);
    }

    void ccacheSecondBuildAllHits_data()
    {
        QTest::addColumn<int>("distribute");
        QTest::newRow("ccache alone") << 0;
        QTest::newRow("ccache in front of distcc") << 1;
    }
    void ccacheSecondBuildAllHits()
    {
        QFETCH(int, distribute);
        if (!Have("ccache"))
            RYX_SKIP_MISSING_TOOL("ccache (Debian's ccache package)");
        if (distribute)
            NeedDaemons();
        FreshCcache();
        MakeCProject();
        const QList<qsizetype> marks = Marks();
        const ProjectInfo project = Project("make -B -j<<JOBS>>", distribute, 1);
        const BuildSeen first = Build(project, BothHosts());
        QVERIFY2(first.Built(), qPrintable(first.sent.join('\n') + first.buildLog));
        QCOMPARE(first.Lines("ccache: .*"), QStringList{QStringLiteral("LOG MyApp: ccache: 0 hits, 16 misses")});
        QVERIFY(first.Variable("PATH").startsWith("/usr/lib/ccache:"));
        QCOMPARE(first.Variable("CCACHE_PREFIX"), QByteArray(distribute ? "distcc" : ""));
        if (distribute) {
            // The misses were compiled on the farm, through ccache's prefix.
            const QList<int> count = CountLine(first.sent);
            QVERIFY2(count.size() == 4, qPrintable(first.sent.join('\n')));
            QCOMPARE(count[1], kCFiles);
            QTRY_COMPARE(RanSince(marks).size(), qsizetype(count[0]));
            QVERIFY(count[0] > 0);
        } else {
            QVERIFY(first.Variable("DISTCC_HOSTS").isEmpty());
        }

        const BuildSeen second = Build(project, BothHosts());
        QVERIFY2(second.Built(), qPrintable(second.sent.join('\n') + second.buildLog));
        QCOMPARE(second.Lines("ccache: .*"), QStringList{QStringLiteral("LOG MyApp: ccache: 16 hits, 0 misses")});
        if (distribute)
            QCOMPARE(second.Lines("no compile job went through distcc"),
                     QStringList{"LOG MyApp: no compile job went through distcc"});
    }

    // CMake finds the masquerade's c++ first in PATH and records it; its objects go to the farm.
    void cmakeProjectDistributed()
    {
        NeedDaemons();
        if (!Have("cmake"))
            RYX_SKIP_MISSING_TOOL("cmake");
        m_work = m_root.filePath(QStringLiteral("work/cmake"));
        QStringList sources;
        QByteArray calls;
        for (int i = 1; i <= 4; ++i) {
            const QString name = QStringLiteral("part%1.cpp").arg(i);
            sources << name;
            WriteFile(m_work + '/' + name, "#include <string>\nstd::size_t part" + QByteArray::number(i) +
                                               "(const std::string& s) { return s.size() * " + QByteArray::number(i) +
                                               "; }\n");
            calls += " + part" + QByteArray::number(i) + "(\"x\")";
        }
        sources << QStringLiteral("main.cpp");
        QByteArray declarations;
        for (int i = 1; i <= 4; ++i)
            declarations += "std::size_t part" + QByteArray::number(i) + "(const std::string&);\n";
        WriteFile(m_work + "/main.cpp",
                  "#include <string>\n" + declarations + "int main() { return int(0" + calls + ") == 0; }\n");
        WriteFile(m_work + "/CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(farm CXX)\n"
                                              "add_executable(app " +
                                                  sources.join(' ').toUtf8() + ")\n");
        const QList<qsizetype> marks = Marks();
        const BuildSeen seen =
            Build(Project("sh -c \"cmake -S . -B out -G 'Unix Makefiles' && cmake --build out -j <<JOBS>>\"", 1, 0,
                          "out/app"),
                  BothHosts());
        QVERIFY2(seen.Built(), qPrintable(seen.sent.join('\n') + seen.buildLog));
        for (const QString& source : sources) {
            const QRegularExpression object("(^|/)" + QRegularExpression::escape(source) + "$");
            QTRY_VERIFY2(RanSince(marks).filter(object).size() == 1,
                         qPrintable(source + " in " + RanSince(marks).join(' ') + '\n' + seen.buildLog));
        }
        QVERIFY(!CountLine(seen.sent).isEmpty());
    }

    void pumpMode_data()
    {
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<bool>("warned");
        QTest::newRow("hosts with cpp and lzo") << QByteArray(",cpp,lzo") << false;
        QTest::newRow("hosts without lzo") << QByteArray(",cpp") << true;
    }
    void pumpMode()
    {
        QFETCH(QByteArray, options);
        QFETCH(bool, warned);
        NeedDaemons();
        if (!Have("distcc-pump"))
            RYX_SKIP_MISSING_TOOL("distcc-pump (Debian's distcc-pump package)");
        MakeCProject();
        const QByteArray hosts = BothHosts(options);
        const BuildSeen seen = Build(Project(kMakeCommand, 2, 0), hosts);
        QVERIFY(seen.buildLog.contains("$ distcc-pump make -j"));
        const QStringList warning = seen.Lines("pump mode needs .*");
        if (warned) {
            QCOMPARE(warning,
                     QStringList{"LOG MyApp: pump mode needs \",cpp,lzo\" on every distcc host, these lack it: " +
                                 QString::fromUtf8(hosts)});
            return;
        }
        QVERIFY(warning.isEmpty());
        // Debian 12's include server fails on its Python ("PY_SSIZE_T_CLEAN"): distcc then
        // preprocesses here and still sends the compiles out.
        QVERIFY2(seen.Built(), qPrintable(seen.sent.join('\n') + seen.buildLog));
        // Inside distcc-pump the command's PATH starts with the masquerade again: cc is distcc.
        const QList<int> count = CountLine(seen.sent);
        QVERIFY2(count.size() == 4, qPrintable(seen.sent.join('\n') + seen.buildLog));
        QCOMPARE(count[1], kCFiles);
        QVERIFY(count[0] > 0);
    }

    // posix_spawnp would find cc in the server's PATH, past the masquerade.
    void firstWordFoundInCommandsPath()
    {
        NeedDaemons();
        MakeCProject(1);
        // The command is a single compiler call without make or a shell, so whoever starts it has
        // to look up "cc" itself. Had it found the plain compiler, no job would be in distcc's log
        // and the count line below would be missing.
        const BuildSeen seen = Build(Project("cc -c main.c -o main.o", 1, 0, "main.o"), m_first.Host());
        QVERIFY2(seen.Built(), qPrintable(seen.sent.join('\n') + seen.buildLog));
        QCOMPARE(seen.Lines(".* compile jobs? ran .*"),
                 QStringList{QStringLiteral("LOG MyApp: 1 of 1 compile jobs ran on 1 distcc host, 0 locally")});
    }
};

QTEST_GUILESS_MAIN(TestCompileFarm)
#include "tst_compilefarm.moc"
