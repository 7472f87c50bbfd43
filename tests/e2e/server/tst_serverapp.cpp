// The real RyxServer --headless, run from a temporary program folder on a free loopback port,
// checked message by message with a small framed client.

#include "support/files.h"
#include "support/frames.h"
#include "support/gitrepo.h"
#include "support/processes.h"
#include "support/versionrecord.h"

#include "server/config/serverconfig.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ryx::test;

namespace {

// Milliseconds, so 20 seconds for one wait. It is the upper bound of a wait and not a pause: the
// waits return as soon as the process, the text or the state is there, so a generous value costs
// time only when a test fails.
constexpr int WaitMs = 20000;
const QByteArray Ping = "RYXPING";
const QByteArray PingAnswer = "LOG PING OK, Server version 1.00.00.11";
// The .invalid top-level domain is reserved and never resolves. The tests only compare this text
// in the CLIVER replies and never open it.
const QByteArray Url = "http://example.invalid/ryx";

// A project line set of the settings file; empty fields are left out.
struct Project
{
    // Used both as the number in the keys and as the value of Id, so project 3 gives "Id 3=3"; the
    // rights lines refer to the same number.
    int id;
    // WriteSettings fills these by position, so their order must stay in step with the lists
    // there: a swapped pair of the same type still compiles.
    QByteArray name, vssName, vssDb, outPath, compileCmd, compiled, postCmd;
    int sendOutput = 0; // the message flows of the first cases come without build output
    // Written to the settings file only when it is not 0, so the other projects run with the
    // server's default.
    int ignoreExitCode = 0;
};

// Messages matched one by one; an expected text ending in "*" matches any message it begins.
bool Matches(const QByteArrayList& actual, const QByteArrayList& expected)
{
    // Compared first: a missing or an extra message is a mismatch by itself, and the loop below
    // may then index both lists with the same i.
    if (actual.size() != expected.size())
        return false;
    for (qsizetype i = 0; i < actual.size(); ++i) {
        const QByteArray& want = expected[i];
        // The condition is true for a mismatch. For "LOG Builded file x : size=6, time: *" the
        // star is cut off and the message has to begin with the rest, which leaves the time of day
        // open; a text without a star has to be equal byte for byte.
        if (want.endsWith('*') ? !actual[i].startsWith(want.chopped(1)) : actual[i] != want)
            return false;
    }
    return true;
}

// Mode 0755: the owner may write, everyone else may only read and enter or run.
const auto PublicRun = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                       QFile::ReadOther | QFile::ExeOther;

// A program folder of its own for one run of the server, which a test may spoil. Readable by
// every account, so that a run as another user can start the program.
class OwnFolder
{
public:
    // The steps stop at the first failure, and the caller learns of it from Ready(). The folder
    // itself is opened up last, since QTemporaryDir creates it for its owner alone and "nobody"
    // could not reach the program in it.
    explicit OwnFolder(const QString& server)
    {
        m_bReady = m_dir.isValid() && QFile::copy(server, Program()) && QFile::setPermissions(Program(), PublicRun) &&
                   QFile::setPermissions(m_dir.path(), PublicRun);
    }
    // Runs before m_dir is destroyed. A test may have taken the write right from the folder, and
    // without that right an ordinary account could not remove the files in it, so the temporary
    // folder would stay behind.
    ~OwnFolder() { QFile::setPermissions(m_dir.path(), PublicRun); }
    bool Ready() const { return m_bReady; }
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    QString Program() const { return Path("RyxServer"); }
    QString Folder() const { return m_dir.path(); }

    // Starts RyxServer --headless; as another account ("nobody") when `otherUser` is set.
    void Start(QProcess& process, bool otherUser) const
    {
        // setpriv changes the account and then becomes the server by exec, so the QProcess still
        // holds the server's own pid and exit code, and a signal sent to it reaches the server.
        // The supplementary groups are dropped too, because root's would otherwise stay and might
        // grant access.
        if (otherUser)
            process.start(QStringLiteral("setpriv"),
                          {"--reuid=65534", "--regid=65534", "--clear-groups", "--", Program(), "--headless"});
        else
            process.start(Program(), {QStringLiteral("--headless")});
    }

private:
    QTemporaryDir m_dir;
    bool m_bReady = false;
};

// Root reads any file and writes any folder whatever its mode: what a mode forbids is then
// tried as "nobody" through setpriv. Empty when it can be tried, else why not.
QString WhyModeCannotBeTried()
{
    // For an ordinary account the modes hold as they are, so no other account is needed and
    // nothing can stand in the way.
    if (::geteuid() != 0)
        return {};
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("running as root without setpriv: a file mode does not stop root");
    // "nobody" must reach the temporary folders to start the program at all.
    for (QDir dir(QDir::tempPath()); !dir.isRoot(); dir.cdUp())
        if (!(QFileInfo(dir.path()).permissions() & QFile::ExeOther))
            return QStringLiteral("running as root, and nobody may not enter %1").arg(dir.path());
    // The loop above climbs from the temporary folder towards the root and tests the execute right
    // for others at each step; for /tmp/x that is /tmp/x and then /tmp. The root folder itself is
    // not tested.
    return {};
}

// The replies to "BUILD project": `count` messages, then the answer to a ping, which shows that
// nothing else was sent.
QByteArrayList BuildReplies(FramedClient& client, const QByteArray& project, int count)
{
    // The ping goes out only after `count` messages have been taken. A further message from the
    // build would come before the ping's answer and take its place as the last element, so the
    // comparison in the caller fails. The list returned is therefore one longer than `count`.
    client.Send("BUILD " + project);
    QByteArrayList got = client.Take(count);
    client.Send(Ping);
    got << client.Next();
    return got;
}

} // namespace

// Checks one server, started in initTestCase, through most of its cases, with further servers in
// folders of their own where a case needs other settings or spoils something. Qt Test runs the
// slots in the order of their declaration, and the cases build on that: the builds leave records,
// log lines and pid files that savedSettingsAfterSigterm counts after it has stopped the shared
// server. A new case that builds on the shared server changes what is expected there, and a case
// that needs this server has to be declared before it.
class TestServerApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void versionAndHelp();
    void helpTellsFilesEnvironmentAndExitCodes();
    void logins_data();
    void logins();
    void updateCheckAndDownload();
    void builds_data();
    void builds();
    void exitCodesAndOutput_data();
    void exitCodesAndOutput();
    void busyUnderSimultaneousPair();
    // Has to follow busyUnderSimultaneousPair. It leaves a build of Detached waiting at the gate,
    // and opening the gate for Slow afterwards would let that build finish as well and record anna
    // where carl's record is expected.
    void disconnectDuringBuild();
    void peerThatDoesNotReadIsCutOff();
    void portInUse_data();
    void portInUse();
    void folderInUse_data();
    void folderInUse();
    void refusedSettings_data();
    void refusedSettings();
    void missingSettingsStartWithDefaults();
    void listenFailureNamesPortAndReason_data();
    void listenFailureNamesPortAndReason();
    void readOnlyProgramFolderIsSaidAtStart();
    void clearPasswordsReplacedAtStart_data();
    void clearPasswordsReplacedAtStart();
    // Moves the shared server's log away, so from here on the log consists of two files;
    // savedSettingsAfterSigterm reads both and fails when the first is not there.
    void logReopenedOnSighup();
    void fetchPastItsLimitLeavesNoProcess();
    void buildsFromGit();
    void failedSaveAtCloseIsReported();
    // Ends the shared server. Only cases that start a server of their own may be declared after
    // it.
    void savedSettingsAfterSigterm();
    void dataFolderFromDir();

private:
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    // The path as bytes in the file system's encoding, as it is needed in the settings file, in
    // shell commands and in expected messages.
    QByteArray PathBytes(const QString& name) const { return QFile::encodeName(Path(name)); }
    void WriteSettings();
    bool WaitForOutput(const QByteArray& text, int ms = WaitMs);
    // On the main server, or on the one at `port`.
    bool LogIn(FramedClient& client, const QByteArray& login, const QByteArray& password, quint16 port = 0);
    // A second server in `dir`, with `settings` after its Port line and the user cid (password
    // pw, right on project 1), started and listening.
    void StartOwnServer(QTemporaryDir& dir, const QByteArray& settings, QProcess& process, QByteArray& output,
                        quint16& port);

    // Declared before m_process, so it is destroyed after it: the folder is removed only when the
    // process object is gone.
    QTemporaryDir m_dir;
    QString m_server; // the copied program
    // 0 until initTestCase has picked one. LogIn relies on 0 never being a real port and takes it
    // to mean this one.
    quint16 m_port = 0;
    QProcess m_process;
    // The shared server's standard output, collected over the whole run by WaitForOutput. The last
    // check on it looks through all of it for the SourceSafe password, so it must not be cleared
    // between the cases.
    QByteArray m_output;
    // Kept after the settings are written, because savedSettingsAfterSigterm goes through the same
    // list to decide which project must have a build record.
    QList<Project> m_projects;
    // Set by disconnectDuringBuild and reset once savedSettingsAfterSigterm has passed its check
    // that the waiting process is gone. While it is set, cleanupTestCase opens the gate to let the
    // command end.
    bool m_bReaderWaiting = false; // a compile command waits at the gate
};

// Lays out the program folder first and starts the server last, since the server finds its
// settings, registry.ini and the ss program there. The tools and the FIFO have to exist before the
// first build; that work/hello is not created here is meant to hold, as Hello's fetch has to bring
// the folder about.
void TestServerApp::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_server = Path("RyxServer");
    QVERIFY(QFile::copy(QStringLiteral(RYX_SERVER_BIN), m_server));
    QVERIFY(QDir().mkpath(Path("vss")));
    QVERIFY(QFile::copy(QStringLiteral(RYX_SS_BIN), Path("vss/ss")));
    // Owner only, mode 0700, which is enough because the shared server runs under the account of
    // the test. Runs as another account use OwnFolder instead.
    const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QVERIFY(QFile::setPermissions(m_server, exec));
    QVERIFY(QFile::setPermissions(Path("vss/ss"), exec));

    // A SourceSafe database with one project and one account.
    QVERIFY(WriteFile(Path("db/data/Hello/hello.c"), "int main(void) { return 0; }\n"));
    // Lies one level deeper than hello.c, so that Hello's compile command, which reads both files,
    // works only after a recursive fetch.
    QVERIFY(WriteFile(Path("db/data/Hello/sub/readme.txt"), "hello\n"));
    // Login and password have to agree with VssLogin and VssPassword in WriteSettings.
    QVERIFY(WriteFile(Path("db/users.txt"), "builder:vss secret\n"));
    // The named ssscc.dll does not exist. The server runs the program ss in the same folder, as
    // the command line expected in fetchPastItsLimitLeavesNoProcess shows, and the path only has
    // to lead there.
    QVERIFY(WriteFile(Path("registry.ini"),
                      "[Software\\Microsoft\\SourceSafe]\nSCCServerPath=" + PathBytes("vss/ssscc.dll") +
                          "\n[Software\\Microsoft\\SourceSafe\\Databases]\nMain=" + PathBytes("db") + "\n"));
    // The post-build command of Hello copies into this folder, and cp does not create it.
    QVERIFY(QDir().mkpath(Path("deploy")));
    QVERIFY(QDir().mkpath(Path("work/none")));
    QVERIFY(Gate(Path("gate.fifo")).Make());

    m_port = FreePort();
    QVERIFY(m_port != 0);
    WriteSettings();
    // A failed QVERIFY in WriteSettings returns from that method only, so the failure has to be
    // asked for here; otherwise the server would be started without its settings file.
    if (QTest::currentTestFailed())
        return;

    m_process.setProgram(m_server);
    m_process.setArguments({QStringLiteral("--headless")});
    m_process.start();
    QVERIFY(m_process.waitForStarted(WaitMs));
    // The process runs before it listens. Waiting for this line keeps the first case from
    // connecting too early.
    QVERIFY2(WaitForOutput("Server started Listening, Port: " + QByteArray::number(m_port)), m_output.constData());
}

// Qt Test calls this also after a failed case. When all went well the server has already ended in
// savedSettingsAfterSigterm and nothing is left to do; otherwise it is killed, which gives it no
// chance to end its own compile commands.
void TestServerApp::cleanupTestCase()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(WaitMs);
    }
    // A compile command still waiting at the gate outlives the server: let it end.
    Gate gate(Path("gate.fifo"));
    if (m_bReaderWaiting && gate.Open())
        QTRY_VERIFY_WITH_TIMEOUT(gate.Drained(), WaitMs);
}

// Writes the settings of the shared server from a table of projects. Projects 1 to 8 serve anna's
// message flows, 9 to 12 carl's exit codes, output and stop; the replies, the recorded builds and
// the pid counts in the cases below are all worked out from this table. Project 6 is given to
// nobody, and bob gets no right at all.
void TestServerApp::WriteSettings()
{
    // Waits until the test opens the gate.
    const QByteArray gateCmd =
        "sh -c \"echo $$ >> " + PathBytes("gate.pids") + "; read line < " + PathBytes("gate.fifo") + "\"";
    // Leaves its output file behind and exits with 1, so the file's presence and the exit code
    // contradict each other. Fails and Ignored share this command and differ in IgnoreExitCode,
    // which alone decides the outcome.
    const QByteArray failing = "sh -c \"echo built > fails.bin; echo oops >&2; exit 1\"";
    // The values go by position into Project. Slow and Detached wait at the same gate, so opening
    // it lets every command go that waits there at that moment. Stuck writes two pids, its child's
    // and its own, before it prints "waiting", which a test uses as the sign that both can be
    // read.
    m_projects = {
        {1, "Hello", "Hello", "Main", PathBytes("work/hello"), "sh -c \"cat hello.c sub/readme.txt > hello.bin\"",
         PathBytes("work/hello/hello.bin"), "cp <<FILE>> " + PathBytes("deploy/hello.copy")},
        {2, "Missing", "NoSuchProject", "Main", PathBytes("work/missing"), "true", {}, {}},
        {3, "Broken", {}, {}, PathBytes("work/none"), "/nonexistent/ryx-compiler", {}, {}},
        {4,
         "NoOutput",
         {},
         {},
         PathBytes("work/none"),
         "true",
         PathBytes("work/none/out.bin"),
         "touch " + PathBytes("post-ran")},
        {5, "Bare", {}, {}, PathBytes("work/none"), {}, {}, {}},
        {6, "Secret", {}, {}, PathBytes("work/none"), {}, {}, {}},
        {7, "Slow", {}, {}, PathBytes("work/none"), gateCmd, {}, {}},
        {8, "Detached", {}, {}, PathBytes("work/none"), gateCmd, {}, {}},
        // Carl's projects: exit codes, build output and the stop.
        {9,
         "Fails",
         {},
         {},
         PathBytes("work/none"),
         failing,
         PathBytes("work/none/fails.bin"),
         "touch " + PathBytes("post-fails"),
         1},
        {10,
         "Ignored",
         {},
         {},
         PathBytes("work/none"),
         failing,
         PathBytes("work/none/fails.bin"),
         "touch " + PathBytes("post-ignored"),
         0,
         1},
        {11, "PostFails", {}, {}, PathBytes("work/none"), {}, {}, "sh -c \"echo cannot deploy; exit 4\""},
        {12,
         "Stuck",
         {},
         {},
         PathBytes("work/none"),
         "sh -c \"sleep 300 & echo $! >> " + PathBytes("stuck.pids") + "; echo $$ >> " + PathBytes("stuck.pids") +
             "; echo waiting; wait\"",
         {},
         {},
         2},
    };
    // The SourceSafe password stands here in clear on purpose; the last case checks that it is in
    // neither the saved file, the log nor the output. ClientBuild=7 is what an update check offers
    // as long as the folder has no RyxClient file.
    QByteArray ini =
        "[Server]\nPort=" + QByteArray::number(m_port) +
        "\nWriteLog=1\nMinToTray=1\nVssLogin=builder\nVssPassword=vss secret\nClientBuild=7\nClientUrl=" + Url +
        "\n[Projects]\n";
    for (const Project& p : std::as_const(m_projects)) {
        // The middle of each line, " 3=" for project 3, so that "Name" + n + "Broken" becomes
        // "Name 3=Broken".
        const QByteArray n = ' ' + QByteArray::number(p.id) + '=';
        // An empty field still gives its key with nothing after the equals sign, such as "VssName
        // 3=".
        ini += "Id" + n + QByteArray::number(p.id) + "\nName" + n + p.name + "\nVssName" + n + p.vssName + "\nVssDb" +
               n + p.vssDb + "\nOutPath" + n + p.outPath + "\nCompileCmd" + n + p.compileCmd + "\nCompiled" + n +
               p.compiled + "\nPostProcessCmd" + n + p.postCmd + "\nSendOutput" + n + QByteArray::number(p.sendOutput) +
               "\n";
        if (p.ignoreExitCode)
            ini += "IgnoreExitCode" + n + "1\n";
    }
    ini += "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=" + ryx::ServerConfig::HashPassword("secret") +
           "\nName 1=Anna Smith\nEnabled 1=1\n"
           "Id 2=101\nLogin 2=bob\nPassword 2=bobpw\nName 2=Bob Brown\nEnabled 2=1\n"
           "Id 3=102\nLogin 3=carl\nPassword 3=carlpw\nName 3=Carl Cole\nEnabled 3=1\n[Rights]\n102-8=1\n";
    for (const Project& p : std::as_const(m_projects))
        if (p.id >= 9)
            ini += "102-" + QByteArray::number(p.id) + "=1\n";
    // Anna gets projects 1 to 8 without Secret, which makes the seven names in the "login
    // accepted" row. Secret exists but is closed to her, so a build of it is answered with
    // ERRRIGHTS and not with ERRPRJNAME.
    for (const Project& p : std::as_const(m_projects))
        if (p.name != "Secret" && p.id < 9)
            ini += "100-" + QByteArray::number(p.id) + "=1\n";
    QVERIFY(WriteFile(Path("RyxServer.ini"), ini));
}

bool TestServerApp::WaitForOutput(const QByteArray& text, int ms)
{
    // The qualified name is needed: inside the class the plain one finds this method, which hides
    // the helper of the same name.
    return ryx::test::WaitForOutput(m_process, m_output, text, ms);
}

bool TestServerApp::LogIn(FramedClient& client, const QByteArray& login, const QByteArray& password, quint16 port)
{
    // Port 0 selects the shared server, which lets the calls without a port stay short.
    return client.LogIn(port != 0 ? port : m_port, login, password);
}

// Both runs use the program in the folder the shared server is working in. A normal second start
// there is refused with code 78, so exit code 0 also shows that these options are answered without
// claiming the folder.
void TestServerApp::versionAndHelp()
{
    QProcess version;
    version.start(m_server, {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(WaitMs));
    QCOMPARE(version.exitCode(), 0);
    QVERIFY2(version.readAllStandardOutput().contains("1.0.0.11"), "no version in the output");

    QProcess help;
    help.start(m_server, {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(WaitMs));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().contains("--headless"));
}

void TestServerApp::helpTellsFilesEnvironmentAndExitCodes()
{
    QProcess help;
    help.start(m_server, {QStringLiteral("-h")});
    QVERIFY(help.waitForFinished(WaitMs));
    QCOMPARE(help.exitCode(), 0);
    const QByteArray text = help.readAllStandardOutput();
    // Each part is looked up on its own, so the help may be reworded or reordered around them; the
    // message of a failure is the part that is missing.
    for (const QByteArray& part : {QByteArray("--headless"), QByteArray("RyxServer.ini"), QByteArray("registry.ini"),
                                   QByteArray("Environment:"), QByteArray("XDG_DATA_HOME"), QByteArray("SIGHUP"),
                                   QByteArray("Exit codes: 0 closed in order"), QByteArray("78 the settings file")})
        QVERIFY2(text.contains(part), part.constData());
}

void TestServerApp::logins_data()
{
    QTest::addColumn<QByteArrayList>("sent");
    QTest::addColumn<QByteArrayList>("replies");

    QTest::newRow("ping before login") << QByteArrayList{Ping} << QByteArrayList{PingAnswer};
    // Differs from the stored password only in its capital S: passwords are compared with case.
    QTest::newRow("login refused") << QByteArrayList{"LOGIN anna", "PASSW Secret"}
                                   << QByteArrayList{"WPASS !", "ERRAUTH"};
    // The login is sent as "Anna" although the file has "anna", so logins are matched ignoring
    // case. The greeting uses the Name field, and the projects come in the order of the settings
    // file without Secret.
    QTest::newRow("login accepted") << QByteArrayList{"LOGIN Anna", "PASSW secret"}
                                    << QByteArrayList{"WPASS !",        "LOG Hello, Anna Smith", "SRVVER  1.00.00.11",
                                                      "PRJLIST",        "PRJNAME Hello",         "PRJNAME Missing",
                                                      "PRJNAME Broken", "PRJNAME NoOutput",      "PRJNAME Bare",
                                                      "PRJNAME Slow",   "PRJNAME Detached",      "EPRJLIST"};
    QTest::newRow("empty project list") << QByteArrayList{"LOGIN bob", "PASSW bobpw"}
                                        << QByteArrayList{"WPASS !", "LOG Hello, Bob Brown", "SRVVER  1.00.00.11",
                                                          "PRJLIST", "EPRJLIST"};
    QTest::newRow("build before login") << QByteArrayList{"BUILD Hello"} << QByteArrayList{"ERRAUTH"};
}

// Sends all messages without waiting for the answers between them, so the server also has to keep
// their order. The ping at the end closes the list: for "ping before login" two ping answers are
// expected, one from the row and one from here, and a surplus message in any row would push the
// last one out of place.
void TestServerApp::logins()
{
    QFETCH(QByteArrayList, sent);
    QFETCH(QByteArrayList, replies);
    FramedClient client;
    QVERIFY(client.Connect(m_port));
    for (const QByteArray& message : sent)
        client.Send(message);
    client.Send(Ping);
    QCOMPARE(client.Take(int(replies.size()) + 1), replies + QByteArrayList{PingAnswer});
}

void TestServerApp::updateCheckAndDownload()
{
    FramedClient client;
    QVERIFY(LogIn(client, "anna", "secret"));
    client.Send("CHKUPDT");
    // Without a client file the build comes from ClientBuild, the size is 0 and the mark <SU> is
    // absent, which leaves two spaces before URL.
    QCOMPARE(client.Next(), "CLIVER 7:0  URL:" + Url);

    // A client program of 600 bytes whose version record offers build 42.
    QByteArray program = ClientVersionRecord(42);
    // Puts 200 bytes before the record, so the server has to search for it and cannot rely on the
    // start of the file.
    program.prepend(QByteArray(200, '\x90'));
    // Fills up to exactly 600 bytes, the size expected in the reply. The record must stay at 400
    // bytes or less, or the fill length would be negative.
    program.append(QByteArray(600 - program.size(), '\x01'));
    QVERIFY(WriteFile(Path("RyxClient"), program));
    client.Send("CHKUPDT");
    // The build of the file's record, 42, takes precedence over ClientBuild=7, and the file is
    // noticed by a server that was already running when it was written.
    QCOMPARE(client.Next(), "CLIVER 42:600 <SU> URL:" + Url);

    client.Send("GETCLIENT");
    QCOMPARE(client.Next(), QByteArray("UPDSTART RyxClient.exe"));
    client.Send("UPDREADY");
    QByteArray received;
    QList<int> chunks;
    // One piece comes per message and is acknowledged before the next is read. The check on the
    // count bounds the loop: a fourth piece or any message of another kind ends the test, so a
    // server that never sends UPDEND cannot keep it going.
    for (QByteArray message = client.Next(); message != "UPDEND"; message = client.Next()) {
        QVERIFY2(message.startsWith("UPDP ") && chunks.size() < 3, message.constData());
        // "UPDP " takes 5 bytes and each data byte two hex digits: a message of 517 bytes carries
        // (517 - 5) / 2 = 256.
        chunks << int(message.size() - 5) / 2;
        received += QByteArray::fromHex(message.mid(5));
        client.Send("UPDP-OK");
    }
    // 256 + 256 + 88 = 600, so only the last piece is short.
    QCOMPARE(chunks, (QList<int>{256, 256, 88}));
    QCOMPARE(received, program);
    QVERIFY(WaitForOutput("Client Update Done"));
    QVERIFY(QFile::remove(Path("RyxClient")));
}

// The expected replies go as far as BUILDEND or the refusal; builds() adds the ping's answer. A
// build that was admitted ends with BUILDEND even when it failed, while a refused one gets a
// single error message and no BUILDSTART.
void TestServerApp::builds_data()
{
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QByteArrayList>("replies");

    // Hello's compile command joins the two fetched files, 29 and 6 bytes, so the reported size
    // has to be 35.
    const QByteArray helloSize = QByteArray::number(QByteArray("int main(void) { return 0; }\nhello\n").size());
    QTest::newRow("full run with a real fetch")
        << QByteArray("Hello")
        << QByteArrayList{"BUILDSTART Hello",
                          "GETVSSOK",
                          "LOG Hello: Building begin...",
                          "LOG Builded file " + PathBytes("work/hello/hello.bin") + " : size=" + helloSize +
                              ", time: *",
                          "LOG Running post-compile script...",
                          "LOG Post-compile script finished",
                          "BUILDEND"};
    // The request may use any case, but the reply carries the name as it is written in the
    // settings.
    QTest::newRow("name ignoring case") << QByteArray("bARe")
                                        << QByteArrayList{"BUILDSTART Bare", "GETVSSOK", "BUILDEND"};
    QTest::newRow("fetch failed") << QByteArray("Missing")
                                  << QByteArrayList{"BUILDSTART Missing", "ERRVSS", "BUILDEND"};
    // The fetch counts as done although the project has no SourceSafe name, and only the start of
    // the compiler fails.
    QTest::newRow("compile cannot start")
        << QByteArray("Broken")
        << QByteArrayList{"BUILDSTART Broken", "GETVSSOK", "LOG Broken: Building begin...", "ERRBUILD", "BUILDEND"};
    // The command exits with 0 but does not create the file named by Compiled. That is reported by
    // ALRT and not by ERRBUILD, and the build stops there.
    QTest::newRow("output missing") << QByteArray("NoOutput")
                                    << QByteArrayList{"BUILDSTART NoOutput", "GETVSSOK",
                                                      "LOG NoOutput: Building begin...",
                                                      "ALRT Warning: file " + PathBytes("work/none/out.bin") +
                                                          " not exist, Build failed !",
                                                      "BUILDEND"};
    QTest::newRow("no such project") << QByteArray("Nope") << QByteArrayList{"ERRPRJNAME"};
    QTest::newRow("no right") << QByteArray("Secret") << QByteArrayList{"ERRRIGHTS"};
}

void TestServerApp::builds()
{
    QFETCH(QByteArray, project);
    QFETCH(QByteArrayList, replies);
    FramedClient client;
    QVERIFY(LogIn(client, "anna", "secret"));
    const QByteArrayList got = BuildReplies(client, project, int(replies.size()));
    QVERIFY2(Matches(got, replies + QByteArrayList{PingAnswer}), got.join(" | ").constData());

    if (project == "Hello") {
        QVERIFY(QFile::exists(Path("work/hello/sub/readme.txt"))); // fetched recursively
        QFile copy(Path("deploy/hello.copy"));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("int main(void) { return 0; }\nhello\n"));
    }
    // The post-build command would have created this file, so its absence shows that a build
    // without its output does not go on to that step.
    if (project == "NoOutput")
        QVERIFY(!QFile::exists(Path("post-ran")));
}

// Besides the replies, each row gives the event line the server prints and the file that the
// post-build command would create; an empty name means there is no such file to look for.
void TestServerApp::exitCodesAndOutput_data()
{
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QByteArray>("postMarker");

    const QByteArray size = QByteArray::number(QByteArray("built\n").size());
    // SendOutput is 1 for this project: the command line, its output and the exit code are sent
    // because the build failed. The post-build step must not run.
    QTest::newRow("compile exits 1 with its output present: failed, its last lines sent")
        << QByteArray("Fails")
        << QByteArrayList{"BUILDSTART Fails",
                          "GETVSSOK",
                          "LOG Fails: Building begin...",
                          "LOG $ sh -c \"echo built > fails.bin; echo oops >&2; exit 1\"",
                          "LOG oops",
                          "LOG = exit code 1",
                          "ERRBUILD",
                          "BUILDEND"}
        << QByteArray("Fails Build cmd failed, Error code: 1") << QByteArray("post-fails");
    // The same command with the same exit code 1 now counts as built. SendOutput is 0 here, so the
    // output goes to the build's file alone.
    QTest::newRow("the same with IgnoreExitCode 1: built")
        << QByteArray("Ignored")
        << QByteArrayList{"BUILDSTART Ignored",
                          "GETVSSOK",
                          "LOG Ignored: Building begin...",
                          "LOG Builded file " + PathBytes("work/none/fails.bin") + " : size=" + size + ", time: *",
                          "LOG Running post-compile script...",
                          "LOG Post-compile script finished",
                          "BUILDEND"}
        << QByteArray("Building Ignored finished, user:carl") << QByteArray("post-ignored");
    // Has neither a source nor a compile command, so the post-build script is the only thing that
    // runs and the only thing that can fail.
    QTest::newRow("failing post-build") << QByteArray("PostFails")
                                        << QByteArrayList{"BUILDSTART PostFails", "GETVSSOK",
                                                          "LOG Running post-compile script...", "ERRPBUILD", "BUILDEND"}
                                        << QByteArray("Post-compile script of PostFails failed, Error code: 4")
                                        << QByteArray();
}

void TestServerApp::exitCodesAndOutput()
{
    QFETCH(QByteArray, project);
    QFETCH(QByteArrayList, replies);
    QFETCH(QByteArray, event);
    QFETCH(QByteArray, postMarker);
    FramedClient client;
    QVERIFY(LogIn(client, "carl", "carlpw"));
    const QByteArrayList got = BuildReplies(client, project, int(replies.size()));
    QVERIFY2(Matches(got, replies + QByteArrayList{PingAnswer}), got.join(" | ").constData());
    QVERIFY2(WaitForOutput(" - " + event + "\n"), m_output.constData());
    // Only Ignored may have its marker. For Fails the file must be absent, which shows that the
    // post-build command was not started.
    if (!postMarker.isEmpty())
        QCOMPARE(QFile::exists(Path(QString::fromLatin1(postMarker))), project == "Ignored");

    // The event line at the end names the build's output file, which holds the whole output.
    const QByteArray named = " - " + project + ": build output in ";
    QVERIFY(WaitForOutput(named));
    QVERIFY(WaitForOutput(".log\n"));
    // The last occurrence, since the output keeps what earlier cases printed. The file name runs
    // from there to the end of the line.
    const qsizetype at = m_output.lastIndexOf(named) + named.size();
    const QString file = QFile::decodeName(m_output.mid(at, m_output.indexOf('\n', at) - at));
    QVERIFY2(file.startsWith(Path("builds/" + QString::fromLatin1(project) + "/")), qPrintable(file));
    QFile log(file);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // Only the end is compared, so what the file begins with is left open. For Ignored the
    // post-build command follows the compile in the same file, with its own exit code 0 after the
    // ignored 1.
    if (project == "PostFails")
        QVERIFY(text.endsWith("$ sh -c \"echo cannot deploy; exit 4\"\ncannot deploy\n= exit code 4\n"));
    else
        QVERIFY(text.endsWith(
            "$ sh -c \"echo built > fails.bin; echo oops >&2; exit 1\"\noops\n= exit code 1\n" +
            QByteArray(project == "Ignored" ? "$ touch " + PathBytes("post-ignored") + "\n= exit code 0\n" : "")));
}

void TestServerApp::busyUnderSimultaneousPair()
{
    FramedClient first, second;
    QVERIFY(LogIn(first, "anna", "secret"));
    QVERIFY(LogIn(second, "anna", "secret"));
    first.Send("BUILD Slow");
    second.Send("BUILD slow");
    const QByteArray a = first.Next(), b = second.Next();
    // With two bools, != means that exactly one is true: neither both admitted nor both refused.
    // Which connection wins is left open, as the server may take the two requests in either order.
    // The second spells the name in lower case and still has to meet the same project.
    QVERIFY2((a == "BUILDSTART Slow") != (b == "BUILDSTART Slow"), (a + " / " + b).constData());
    FramedClient& winner = a == "BUILDSTART Slow" ? first : second;
    FramedClient& loser = a == "BUILDSTART Slow" ? second : first;
    QCOMPARE(a == "BUILDSTART Slow" ? b : a, QByteArray("ERRBUSY"));
    // Both requests are anna's: the event line says so.
    QVERIFY(WaitForOutput("BUILD denied, project Slow is being built by the same user"));

    // The build now waits at the gate, and it was held there while the other request was refused,
    // so the refusal does not depend on timing.
    QCOMPARE(winner.Take(2), (QByteArrayList{"GETVSSOK", "LOG Slow: Building begin..."}));
    Gate gate(Path("gate.fifo"));
    QVERIFY(gate.Open());
    QCOMPARE(winner.Next(), QByteArray("BUILDEND"));
    // Shut again so that the next command that opens the FIFO waits once more;
    // disconnectDuringBuild depends on it.
    gate.Close();
    // The refused connection stays open and is served on.
    loser.Send(Ping);
    QCOMPARE(loser.Next(), PingAnswer);
}

void TestServerApp::disconnectDuringBuild()
{
    {
        FramedClient client;
        QVERIFY(LogIn(client, "carl", "carlpw"));
        client.Send("BUILD Detached");
        // Waits until the build has begun, so the disconnect falls into the compile and not before
        // it.
        QCOMPARE(client.Take(3),
                 (QByteArrayList{"BUILDSTART Detached", "GETVSSOK", "LOG Detached: Building begin..."}));
        client.socket.disconnectFromHost();
        // The server has to have noticed the disconnect before the gate is opened; otherwise the
        // build could finish with its client still connected, and the case would show nothing.
        QVERIFY(WaitForOutput("carl disconnected"));
    }
    Gate gate(Path("gate.fifo"));
    QVERIFY(gate.Open());
    QVERIFY(WaitForOutput("Building Detached finished, user:carl"));
    // The gate is shut only after the command has let go of it, so the build admitted next finds
    // it closed and waits.
    QTRY_VERIFY_WITH_TIMEOUT(gate.Drained(), WaitMs);
    gate.Close();

    // The project is let go together with the record. The build admitted next then waits at
    // the closed gate until the server ends, so it records nothing over carl's build.
    FramedClient client;
    QVERIFY(LogIn(client, "anna", "secret"));
    QByteArray reply;
    // The line about the finished build may be seen before the project is free, so ERRBUSY is
    // tried again until the time is up. Any other answer ends the loop, and if the time runs out
    // the last ERRBUSY fails the comparison below.
    for (const QDeadlineTimer deadline(WaitMs); !deadline.hasExpired();) {
        client.Send("BUILD Detached");
        reply = client.Next();
        if (reply != "ERRBUSY")
            break;
    }
    QCOMPARE(reply, QByteArray("BUILDSTART Detached"));
    // From here on a shell of anna's build waits at the gate, through all the cases up to
    // savedSettingsAfterSigterm, which expects it to be ended with the server.
    m_bReaderWaiting = true;
}

void TestServerApp::portInUse_data()
{
    // Without --headless the windowed server keeps running with the notice shown (tests/server/ui).
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("headless") << QStringList{"--headless"};
}

void TestServerApp::portInUse()
{
    QFETCH(QStringList, arguments);
    // A second server with the first one's settings, in a folder of its own (the first one's is
    // locked), finds the port taken by the first.
    QTemporaryDir other;
    QVERIFY(other.isValid() && QFile::copy(Path("RyxServer.ini"), other.filePath("RyxServer.ini")));
    QProcess second;
    second.start(m_server, arguments + QStringList{"--dir", other.path()});
    QVERIFY(second.waitForFinished(WaitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QVERIFY(second.exitCode() != 0);
    const QByteArray errors = second.readAllStandardError();
    // The notice contains a carriage return and a line feed in its middle and has to be searched
    // for in that form.
    QVERIFY(errors.contains("Cannot start Listen Socket,\r\nCheck your preferences !"));
    QVERIFY(!second.readAllStandardOutput().contains("Server started Listening"));
}

void TestServerApp::folderInUse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("program folder") << QStringList{"--headless"};
    // Names the same folder explicitly, which must lead to the same refusal as the default. The
    // path is known here because initTestCase runs before the data functions.
    QTest::newRow("--dir") << QStringList{"--headless", "--dir", Path("")};
}

void TestServerApp::folderInUse()
{
    QFETCH(QStringList, arguments);
    // A second server on the running one's folder is refused before it reads or writes anything.
    const QByteArray before = ReadFile(Path("RyxServer.ini"));
    QProcess second;
    second.start(m_server, arguments);
    QVERIFY(second.waitForFinished(WaitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    // The code the help gives for trouble with the settings file is used for an occupied folder
    // too; a port that cannot be opened gives 1 instead.
    QCOMPARE(second.exitCode(), 78);
    const QByteArray errors = second.readAllStandardError();
    // The message has to name the folder in its cleaned form and the pid of the running server, so
    // that a user can find the process which holds it.
    const QByteArray said = "the program folder " + QFile::encodeName(QDir::cleanPath(m_dir.path())) +
                            " is in use by another RyxServer (pid " + QByteArray::number(m_process.processId()) + ")";
    QVERIFY2(errors.contains("RyxServer: " + said + "\n"), errors.constData());
    const QByteArray output = second.readAllStandardOutput();
    QVERIFY2(output.contains(" - Not started: " + said), output.constData());
    QVERIFY(!output.contains("Server started Listening"));
    QCOMPARE(ReadFile(Path("RyxServer.ini")), before);
    // The first one serves on.
    FramedClient client;
    QVERIFY(client.Connect(m_port));
    client.Send("RYXPING");
    QVERIFY(client.Next().startsWith("LOG PING OK"));
}

void TestServerApp::refusedSettings_data()
{
    // "content": the settings file's bytes; "mode 000" and "folder" spoil it further.
    QTest::addColumn<QString>("spoil");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("reason");
    // A free port, so that a server which wrongly accepted one of these files would really start
    // and be caught by the check for its listening line.
    const QByteArray port = QByteArray::number(FreePort());
    const QByteArray good = "[Server]\nPort=" + port + "\nWriteLog=1\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=pw\n";
    QTest::newRow("unreadable (mode 000; as root run as nobody)")
        << "mode 000" << good << QByteArray("Permission denied");
    QTest::newRow("folder in its place") << "folder" << QByteArray() << QByteArray("Is a directory");
    QTest::newRow("garbage line") << QString() << QByteArray("[Server]\nWriteLog=1\r\nPort " + port + "\n")
                                  << QByteArray("line 3 is not a section, key=value or comment");
    QTest::newRow("Port=abc") << QString() << QByteArray("[Server]\nWriteLog=1\nPort=abc\n")
                              << QByteArray("Port=abc is not a port number from 1 to 65535");
    QTest::newRow("Port=70000") << QString() << QByteArray("[Server]\nWriteLog=1\nPort=70000\n")
                                << QByteArray("Port=70000 is not a port number from 1 to 65535");
}

void TestServerApp::refusedSettings()
{
    QFETCH(QString, spoil);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, reason);
    // Root ignores the mode, so only then is the other account needed; the remaining rows run
    // under the test's own account.
    const bool otherUser = spoil == "mode 000" && ::geteuid() == 0;
    if (spoil == "mode 000" && !WhyModeCannotBeTried().isEmpty())
        QSKIP(qPrintable(WhyModeCannotBeTried()));
    OwnFolder folder(m_server);
    QVERIFY(folder.Ready());
    const QString ini = folder.Path("RyxServer.ini");
    if (spoil == "folder")
        QVERIFY(QDir(folder.Folder()).mkdir("RyxServer.ini"));
    else
        QVERIFY(WriteFile(ini, content));
    if (spoil == "mode 000")
        QVERIFY(QFile::setPermissions(ini, {}));

    QProcess process;
    folder.Start(process, otherUser);
    const bool ended = process.waitForFinished(WaitMs);
    // A server that accepted the file would run on. It is killed first, so that its output can be
    // shown and nothing is left running when the check fails.
    if (!ended)
        process.kill();
    QVERIFY2(ended, process.readAllStandardOutput().constData());
    // The mode has to be given back before the file is compared below, because the test itself
    // could not read it under mode 000 when it is not root.
    QFile::setPermissions(ini, QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 78);
    QVERIFY2(
        errors.contains("RyxServer: cannot read the settings file " + QFile::encodeName(ini) + ": " + reason + "\n"),
        errors.constData());
    QVERIFY(!process.readAllStandardOutput().contains("Server started Listening"));
    // Nothing written: the file byte for byte, no log file although WriteLog=1 is asked for.
    if (spoil == "folder")
        QVERIFY(QFileInfo(ini).isDir() && QDir(ini).isEmpty());
    else
        QCOMPARE(ReadFile(ini), content);
    // Hidden entries are listed as well, so a leftover lock, temporary or log file of any name
    // would show up as a third entry.
    QCOMPARE(QDir(folder.Folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"RyxServer", "RyxServer.ini"}));
}

void TestServerApp::missingSettingsStartWithDefaults()
{
    OwnFolder folder(m_server);
    QVERIFY(folder.Ready());
    QProcess process;
    folder.Start(process, false);
    QByteArray output;
    const QByteArray said =
        "No settings file " + QFile::encodeName(folder.Path("RyxServer.ini")) + ", starting with defaults\n";
    // It then listens on 27072, or exits when something else holds that port: either is right here.
    QVERIFY2(ryx::test::WaitForOutput(process, output, said, WaitMs), output.constData());
    QVERIFY(ryx::test::EndWithSignal(process, SIGTERM, WaitMs));
    // A missing file is no error, in contrast to one that cannot be used: 78 must not appear,
    // whichever way the listening went.
    QVERIFY(process.exitCode() != 78);
    QCOMPARE(output.count("No settings file"), 1);
    // Closed without a build: no settings file is made.
    QVERIFY(!QFile::exists(folder.Path("RyxServer.ini")));
}

void TestServerApp::listenFailureNamesPortAndReason_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("reason");
    // Taken by the shared server, which is still running when this row is used.
    QTest::newRow("address in use") << int(m_port) << QByteArray("Address already in use");
    QTest::newRow("port below the unprivileged range") << 1 << QByteArray("Permission denied");
}

void TestServerApp::listenFailureNamesPortAndReason()
{
    QFETCH(int, port);
    QFETCH(QByteArray, reason);
    const bool privileged = port < 1024;
    if (privileged) {
        QFile start(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
        // The file holds the first port open to every account, commonly 1024. If it is 0, then 0
        // <= 1 holds and port 1 would not be refused, so the row is skipped. When the file cannot
        // be read the test goes on.
        if (start.open(QIODevice::ReadOnly) && start.readAll().trimmed().toInt() <= port)
            QSKIP("every account may listen on low ports here");
        if (!WhyModeCannotBeTried().isEmpty())
            QSKIP("running as root without setpriv: root may listen on any port");
    }
    OwnFolder folder(m_server);
    QVERIFY(folder.Ready());
    QVERIFY(WriteFile(folder.Path("RyxServer.ini"), "[Server]\nPort=" + QByteArray::number(port) + "\n"));
    QProcess process;
    // Root may open port 1, so the server then runs as "nobody". The row with the occupied port
    // fails for any account and needs no change.
    folder.Start(process, privileged && ::geteuid() == 0);
    QVERIFY(process.waitForFinished(WaitMs));
    QCOMPARE(process.exitCode(), 1);
    const QByteArray output = process.readAllStandardOutput();
    const qsizetype notice = output.indexOf("Cannot start Listen Socket,");
    const qsizetype line =
        output.indexOf(" - Cannot listen on port " + QByteArray::number(port) + ": " + reason + "\n");
    // The general notice comes first and the line with port and reason after it; a missing notice
    // gives -1 and fails the first half.
    QVERIFY2(notice >= 0 && line > notice, output.constData());
    QVERIFY(
        process.readAllStandardError().contains("cannot listen on port " + QByteArray::number(port) + ": " + reason));
}

void TestServerApp::readOnlyProgramFolderIsSaidAtStart()
{
    if (!WhyModeCannotBeTried().isEmpty())
        QSKIP(qPrintable(WhyModeCannotBeTried()));
    OwnFolder folder(m_server);
    QVERIFY(folder.Ready());
    const quint16 port = FreePort();
    QVERIFY(WriteFile(folder.Path("RyxServer.ini"), "[Server]\nPort=" + QByteArray::number(port) + "\nWriteLog=1\n"));
    // The file stays readable for others, so that the start as "nobody" fails on nothing but
    // writing.
    QVERIFY(QFile::setPermissions(folder.Path("RyxServer.ini"), QFile::ReadOwner | QFile::ReadOther));
    QVERIFY(QFile::setPermissions(folder.Folder(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                       QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    QProcess process;
    // As root the write right would be there whatever the mode says, so the server runs as
    // "nobody" in that case.
    folder.Start(process, ::geteuid() == 0);
    QByteArray output;
    const QByteArray said = "The program folder " + QFile::encodeName(folder.Folder()) +
                            " is not writable (Permission denied): the log file and the settings cannot be written\n";
    // Said before listening, and the server still starts.
    const bool listening = ryx::test::WaitForOutput(
        process, output, "Server started Listening, Port: " + QByteArray::number(port), WaitMs);
    // The server is stopped before the results are judged, so a failed check does not return while
    // it is still running.
    QVERIFY(ryx::test::EndWithSignal(process, SIGTERM, WaitMs));
    QVERIFY2(listening, output.constData());
    QVERIFY2(output.indexOf(said) >= 0 && output.indexOf(said) < output.indexOf("Server started Listening"),
             output.constData());
    // No build took place, so closing is in order although the folder cannot be written.
    // failedSaveAtCloseIsReported is the counterpart: there a build comes first and the code is 1.
    QCOMPARE(process.exitCode(), 0);
}

void TestServerApp::clearPasswordsReplacedAtStart_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("writable folder") << false;
    QTest::newRow("read-only folder (as root run as nobody)") << true;
}

// Runs twice, in a writable and in a read-only folder. In both the user must be able to log in
// with the clear password; only the first may change the file, while the second has to say that it
// cannot and leave every byte as it was.
void TestServerApp::clearPasswordsReplacedAtStart()
{
    QFETCH(bool, readOnly);
    if (readOnly && !WhyModeCannotBeTried().isEmpty())
        QSKIP(qPrintable(WhyModeCannotBeTried()));
    OwnFolder folder(m_server);
    QVERIFY(folder.Ready());
    const quint16 port = FreePort();
    const QString ini = folder.Path("RyxServer.ini");
    // The SourceSafe password only where the server may write its key.
    const QByteArray content = "[Server]\nPort=" + QByteArray::number(port) +
                               (readOnly ? QByteArray() : QByteArray("\nVssPassword=vss clear")) +
                               "\n[Projects]\nId 1=1\nName 1=Bare\n"
                               "[Users]\nId 1=5\nLogin 1=cid\nPassword 1=cid clear\n[Rights]\n5-1=1\n";
    QVERIFY(WriteFile(ini, content));
    if (readOnly) {
        QVERIFY(QFile::setPermissions(ini, QFile::ReadOwner | QFile::ReadOther));
        QVERIFY(QFile::setPermissions(folder.Folder(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                           QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    }
    QProcess process;
    folder.Start(process, readOnly && ::geteuid() == 0);
    QByteArray output;
    // The leading :: is needed: without it the class's own WaitForOutput would be found, which has
    // other parameters and watches the shared server.
    const bool listening =
        ::WaitForOutput(process, output, "Server started Listening, Port: " + QByteArray::number(port), WaitMs);
    // Right after the start, before any build or close: the file as the server left it.
    const QByteArray after = ReadFile(ini);
    bool loggedIn = false;
    // The login happens after the file was read, so `after` shows the replacement made at the
    // start and not one caused by the login.
    if (listening) {
        FramedClient client;
        if (client.Connect(port)) {
            client.Send("LOGIN cid");
            client.Send("PASSW cid clear");
            loggedIn = client.Until("EPRJLIST").endsWith("EPRJLIST");
        }
    }
    QVERIFY(ryx::test::EndWithSignal(process, SIGTERM, WaitMs));
    QVERIFY2(listening, output.constData());
    QVERIFY(loggedIn);
    const QByteArray path = QFile::encodeName(ini);
    if (readOnly) {
        // The replacement in the file is refused as a whole, yet the login above has to have
        // worked.
        QCOMPARE(after, content);
        QVERIFY2(
            output.contains("Passwords kept in clear in " + path + " cannot be replaced: the file cannot be written\n"),
            output.constData());
        return;
    }
    QVERIFY2(output.contains("Passwords kept in clear in " + path + " are replaced by their verifiers\n"),
             output.constData());
    QVERIFY2(!after.contains("cid clear") && !after.contains("vss clear"), after.constData());
    QVERIFY2(after.contains("Password 1=$argon2id$"), after.constData());
    // The file is written anew, so the parts that have nothing to do with passwords have to be
    // looked for as well.
    QVERIFY(after.contains("[Rights]\n5-1=1\n"));
    struct stat info = {};
    QCOMPARE(::stat(path.constData(), &info), 0);
    // Readable and writable for the owner only. The test created the file without setting a mode,
    // so this comes from the server's rewriting.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

void TestServerApp::logReopenedOnSighup()
{
    // Log rotation: the file is moved away, then SIGHUP makes the next file line start a new one.
    QVERIFY(QFile::rename(Path("RyxServer.log"), Path("RyxServer.log.1")));
    // Renaming does not affect a file that is already open: the server would go on writing into
    // RyxServer.log.1. The signal makes it open the old name again.
    QCOMPARE(::kill(pid_t(m_process.processId()), SIGHUP), 0);
    FramedClient client;
    QVERIFY(client.Connect(m_port));
    // The signal is taken on the main thread and the login line written on the connection's,
    // so the test logs in until its line has reached the new file (the reload that the same
    // signal starts may write there first).
    const auto loginInNewFile = [this] {
        // Opened afresh at each call, since the new file does not exist until the server has
        // written its first line to it.
        QFile log(Path("RyxServer.log"));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains(" - user rotated is logging...");
    };
    // Each round causes another log line, because a line from before the signal was handled goes
    // to the old file and never appears in the new one. The login is not a known one, but the
    // server asks for the password all the same, and the same connection may repeat LOGIN without
    // finishing it.
    for (const QDeadlineTimer deadline(WaitMs); !loginInNewFile() && !deadline.hasExpired();) {
        client.Send("LOGIN rotated");
        QCOMPARE(client.Next(), QByteArray("WPASS !"));
    }
    QVERIFY(loginInNewFile());
    // The old file kept what was written before the signal.
    QVERIFY(QFile::exists(Path("RyxServer.log.1")));
}

// Gives a case its own program folder, port and process, leaving the shared server untouched. The
// text in `settings` follows the port number directly, so it has to begin with a line break, and
// it has to end with one because [Users] comes right after it. A failed check returns only from
// here; callers have to ask QTest::currentTestFailed().
void TestServerApp::StartOwnServer(QTemporaryDir& dir, const QByteArray& settings, QProcess& process,
                                   QByteArray& output, quint16& port)
{
    QVERIFY(dir.isValid());
    const QString server = dir.filePath("RyxServer");
    QVERIFY(QFile::copy(m_server, server));
    port = FreePort();
    QVERIFY(port != 0);
    QVERIFY(WriteFile(dir.filePath("RyxServer.ini"),
                      "[Server]\nPort=" + QByteArray::number(port) + settings +
                          "[Users]\nId 1=5\nLogin 1=cid\nPassword 1=pw\nName 1=Cid\n[Rights]\n5-1=1\n"));
    process.start(server, {QStringLiteral("--headless")});
    QVERIFY(process.waitForStarted(WaitMs));
    QVERIFY2(ryx::test::WaitForOutput(process, output, "Server started Listening", WaitMs), output.constData());
}

void TestServerApp::fetchPastItsLimitLeavesNoProcess()
{
    // A server of its own with a one-second fetch limit and a stand-in ss that never ends and
    // leaves a child that would go on writing into the working folder.
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    // The script starts a child in the background, notes the child's pid and then its own, prints
    // one line and sleeps. Both sleeps last 300 seconds, far beyond the limit of one second, so
    // neither process can end by itself during the test.
    QVERIFY(WriteFile(dir.filePath("slowss/ss"), "#!/bin/sh\n(sleep 300; echo late > late.txt) &\necho $! >> " +
                                                     folder + "/pids\necho $$ >> " + folder +
                                                     "/pids\necho fetching\nsleep 300\n"));
    QVERIFY(QFile::setPermissions(dir.filePath("slowss/ss"), QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(WriteFile(dir.filePath("registry.ini"),
                      "[Software\\Microsoft\\SourceSafe]\nSCCServerPath=" + folder + "/slowss/ssscc.dll\n"));
    QProcess process;
    QByteArray output;
    quint16 port = 0;
    StartOwnServer(dir,
                   "\nFetchTimeout=1\nWriteLog=1\n[Projects]\nId 1=1\nName 1=Slow\nVssName 1=Hello\nOutPath 1=" +
                       folder + "/work\nCompileCmd 1=touch compiled\n",
                   process, output, port);
    // Ends the server on every way out, including a failed check in the middle. After the orderly
    // stop at the end of the case there is no process left for it to kill.
    const auto stop = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished(WaitMs);
    });
    if (QTest::currentTestFailed())
        return;
    FramedClient client;
    QVERIFY(LogIn(client, "cid", "pw", port));
    client.Send("BUILD Slow");
    // The last lines of the failed fetch (SendOutput 1), the masked command line first.
    const QByteArrayList replies = client.Until("BUILDEND");
    // The size is checked before the elements are used: BUILDSTART, the command line and the four
    // messages compared below make 6.
    QVERIFY2(replies.size() == 6, replies.join(" | ").constData());
    QCOMPARE(replies[0], QByteArray("BUILDSTART Slow"));
    QCOMPARE(replies[1], "LOG $ " + folder + "/slowss/ss Get $/Hello/*.* -W -I- -R -Y");
    QCOMPARE(replies.mid(2), (QByteArrayList{"LOG fetching", "LOG = stopped after 1 s", "ERRVSS", "BUILDEND"}));
    QVERIFY(ryx::test::WaitForOutput(process, output, "Slow: VSS getting sources failed, stopped after 1 s", WaitMs));

    const QList<pid_t> pids = ReadPids(dir.filePath("pids"));
    QCOMPARE(pids.size(), 2);
    for (pid_t pid : pids) {
        QVERIFY2(!ProcessAlive(pid), qPrintable(QString::number(pid)));
        // The group is checked as well as the process, so a child that outlived its parent in the
        // same group would be noticed.
        QVERIFY(!GroupAlive(pid));
    }
    // The compile command would have created this file, so a fetch that was cut off must not be
    // followed by a compile.
    QVERIFY(!QFile::exists(dir.filePath("work/compiled")));
    QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
    QVERIFY(process.waitForFinished(WaitMs));
    // A failed build does not count against the server: it still closes in order.
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(!QFile::exists(dir.filePath("work/late.txt")));
}

void TestServerApp::buildsFromGit()
{
    // A server of its own whose project comes from a git repository another clone pushes to.
    GitRemote git;
    QVERIFY(git.Create());
    // Gives the commit's hash, empty on failure. Its first seven digits are what the server is
    // expected to report.
    const QByteArray first = git.Commit({{"app.c", "int main(void) { return 0; }\n"}}, "First commit");
    QVERIFY(!first.isEmpty());
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    QProcess process;
    QByteArray output;
    quint16 port = 0;
    StartOwnServer(dir,
                   "\nWriteLog=1\n[Projects]\nId 1=1\nName 1=FromGit\nGitUrl 1=" + QFile::encodeName(git.Url()) +
                       "\nGitRef 1=main\nOutPath 1=" + folder +
                       "/work\nCompileCmd 1=cp app.c app.bin\nCompiled 1=" + folder + "/work/app.bin\nSendOutput 1=0\n",
                   process, output, port);
    const auto stop = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished(WaitMs);
    });
    if (QTest::currentTestFailed())
        return;

    // Builds over a new connection and replaces the line about the sources by the word "sources"
    // if it begins with the right short hash and ends with the subject; what stands between them
    // stays open. A wrong line is kept as it is, fails the comparison and is shown in the failure
    // message.
    auto build = [&](const QByteArray& commit, const QByteArray& subject) {
        FramedClient client;
        if (!LogIn(client, "cid", "pw", port))
            return QByteArrayList{"no login"};
        client.Send("BUILD FromGit");
        QByteArrayList replies = client.Until("BUILDEND");
        const QByteArray at = "LOG FromGit: sources at " + commit.left(7);
        if (replies.size() > 1 && replies[1].startsWith(at) && replies[1].endsWith(" (" + subject + ")"))
            replies[1] = "sources";
        return replies;
    };
    const QByteArrayList expected{"BUILDSTART FromGit", "sources", "GETVSSOK", "LOG FromGit: Building begin..."};
    QByteArrayList replies = build(first, "First commit");
    // Only the first four replies and the last are fixed, since the line between them contains a
    // time. If the login failed the list has one element and does not equal the expected four.
    QVERIFY2(replies.mid(0, 4) == expected && replies.last() == "BUILDEND", replies.join(" | ").constData());
    QCOMPARE(ReadFile(dir.filePath("work/app.bin")), QByteArray("int main(void) { return 0; }\n"));

    // Pushed while the server is running. The second build has to fetch it into the folder the
    // first one left, and the content of app.bin shows which commit was compiled.
    const QByteArray second = git.Commit({{"app.c", "int main(void) { return 1; }\n"}}, "Second commit");
    replies = build(second, "Second commit");
    QVERIFY2(replies.mid(0, 4) == expected && replies.last() == "BUILDEND", replies.join(" | ").constData());
    QCOMPARE(ReadFile(dir.filePath("work/app.bin")), QByteArray("int main(void) { return 1; }\n"));
    QVERIFY(ryx::test::WaitForOutput(process, output, "FromGit: sources at " + second.left(7), WaitMs));

    QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
    QVERIFY(process.waitForFinished(WaitMs));
    QCOMPARE(process.exitCode(), 0);
}

void TestServerApp::failedSaveAtCloseIsReported()
{
    // A server of its own, whose settings file cannot be replaced when it closes after a build.
    QTemporaryDir dir;
    QProcess process;
    QByteArray output;
    quint16 port = 0;
    // The project has no source and no commands, so its build succeeds at once. It is there to
    // give the server something to save when it closes.
    StartOwnServer(dir, "\n[Projects]\nId 1=1\nName 1=Bare\n", process, output, port);
    if (QTest::currentTestFailed())
        return;
    {
        FramedClient client;
        QVERIFY(LogIn(client, "cid", "pw", port));
        client.Send("BUILD Bare");
        QVERIFY(client.Until("BUILDEND").endsWith("BUILDEND"));
    }
    // A folder in the file's place: the rename of the new file over it fails.
    QVERIFY(QFile::remove(dir.filePath("RyxServer.ini")));
    QVERIFY(QDir(dir.path()).mkdir("RyxServer.ini"));
    QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
    QVERIFY(process.waitForFinished(WaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The failed save turns the exit code to 1 although the server closed normally in every other
    // way.
    QCOMPARE(process.exitCode(), 1);
    QVERIFY(process.readAllStandardError().contains("RyxServer: cannot save the settings file "));
}

void TestServerApp::savedSettingsAfterSigterm()
{
    {
        // A compile (and the child it started) running at the stop is ended with the server.
        FramedClient builder;
        QVERIFY(LogIn(builder, "carl", "carlpw"));
        builder.Send("BUILD Stuck");
        // "LOG waiting" arrives while the command is still running, because SendOutput is 2. The
        // command writes both pids before that line, so they can be read without a further wait.
        QCOMPARE(builder.Take(4),
                 (QByteArrayList{"BUILDSTART Stuck", "GETVSSOK", "LOG Stuck: Building begin...", "LOG waiting"}));
        QCOMPARE(ReadPids(Path("stuck.pids")).size(), 2);
        // A connection still open at the close is ended by the server.
        FramedClient client;
        QVERIFY(LogIn(client, "bob", "bobpw"));
        QCOMPARE(::kill(pid_t(m_process.processId()), SIGTERM), 0);
        QVERIFY(client.WaitClosed());
    }
    QVERIFY(m_process.waitForFinished(WaitMs));
    QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process.exitCode(), 0);
    // No process outlives its build: the compile, its child and the build waiting at the gate.
    const QList<pid_t> pids = ReadPids(Path("stuck.pids")) + ReadPids(Path("gate.pids"));
    // Two from Stuck, one from Slow and two from Detached, carl's finished build and anna's
    // waiting one, make 5. Fewer would mean that a command never ran and the loop below had
    // checked too little.
    QVERIFY(pids.size() >= 5);
    for (pid_t pid : pids)
        QVERIFY2(!ProcessAlive(pid), qPrintable(QString::number(pid)));
    // The loop has shown that the waiting command is gone, so cleanupTestCase need not open the
    // gate.
    m_bReaderWaiting = false;
    const QStringList stuckLogs = QDir(Path("builds/Stuck")).entryList({"*.log"}, QDir::Files);
    QCOMPARE(stuckLogs.size(), 1);
    QFile stuckLog(Path("builds/Stuck/" + stuckLogs[0]));
    QVERIFY(stuckLog.open(QIODevice::ReadOnly));
    // The file of a build that was given up keeps the output so far and ends with a line that says
    // why it stops.
    QVERIFY(stuckLog.readAll().endsWith("waiting\n= stopped, the build was given up\n"));

    struct stat info = {};
    QCOMPARE(::stat(PathBytes("RyxServer.ini").constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QFile file(Path("RyxServer.ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray ini = file.readAll();
    for (const Project& p : std::as_const(m_projects)) {
        // The builds that ended well during the run. The failed ones and Stuck must have no
        // record; the equals sign in the searched key keeps project 1 from matching the line of
        // project 10.
        const bool built =
            p.name == "Hello" || p.name == "Bare" || p.name == "Slow" || p.name == "Detached" || p.name == "Ignored";
        const QByteArray n = ' ' + QByteArray::number(p.id) + '=';
        QVERIFY2(ini.contains("LastBuildTime" + n) == built, p.name.constData());
        // The detached build recorded too.
        const QByteArray user = p.name == "Detached" || p.name == "Ignored" ? "102" : "100";
        QVERIFY2(ini.contains("LastBuildUser" + n + user + '\n') == built, p.name.constData());
    }
    QVERIFY(QRegularExpression(QStringLiteral("LastBuildTime 1=\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d\n"))
                .match(QString::fromLatin1(ini))
                .hasMatch());
    // Bob's plain password from the older file is stored as a verifier now; no password in clear.
    QVERIFY(ini.contains("Password 2=$argon2id$"));
    QVERIFY(ini.contains("Password 3=$argon2id$"));
    QVERIFY(!ini.contains("bobpw"));
    QVERIFY(!ini.contains("vss secret"));

    // Lines meant for the file went there; lines for the list only did not.
    QFile before(Path("RyxServer.log.1")), after(Path("RyxServer.log"));
    QVERIFY(before.open(QIODevice::ReadOnly) && after.open(QIODevice::ReadOnly));
    // The log is in two parts since logReopenedOnSighup, and the older one comes first. Together
    // they have to hold the lines from the start to the stop.
    const QByteArray logText = before.readAll() + after.readAll();
    QVERIFY(logText.contains(" - user anna is logging..."));
    QVERIFY(logText.contains(" - anna - user authorized"));
    QVERIFY(!logText.contains("New client connected..."));
    // The start and the stop reach the file, so that a restart shows there too.
    QVERIFY(logText.contains("Server started Listening, Port: "));
    QVERIFY(logText.contains(" - Server stopping\n"));
    QVERIFY(logText.contains(" - Server stopped\n"));
    QVERIFY(!logText.contains("vss secret"));
    QVERIFY(!m_output.contains("vss secret"));
}

// --dir: the settings, registry.ini, the log and the offered client come from the named folder;
// nothing is read or written beside the program.
void TestServerApp::dataFolderFromDir()
{
    OwnFolder folder(m_server);
    QVERIFY(folder.Ready());
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const quint16 port = FreePort();
    QVERIFY(
        WriteFile(data.filePath("RyxServer.ini"), "[Server]\nPort=" + QByteArray::number(port) +
                                                      "\nWriteLog=1\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=pw\n"));
    QVERIFY(WriteFile(data.filePath("RyxClient"), ClientVersionRecord(42)));
    // Taken before the start and compared at the end, which shows that the server created nothing
    // beside its program.
    const QStringList before = QDir(folder.Folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    QProcess process;
    process.start(folder.Program(), {"--headless", "--dir", data.path()});
    QByteArray output;
    const bool listening = ryx::test::WaitForOutput(
        process, output, "Server started Listening, Port: " + QByteArray::number(port), WaitMs);
    FramedClient client;
    bool answered = false;
    if (listening && client.Connect(port)) {
        // A wrong password first, to produce the log line looked for below. The same connection
        // may then log in properly, and Until passes over the replies in between.
        client.Send("LOGIN anna");
        client.Send("PASSW wrong");
        client.Send("LOGIN anna");
        client.Send("PASSW pw");
        client.Until("EPRJLIST");
        client.Send("CHKUPDT");
        // The file consists of the version record alone, so its size is that of the record. No
        // ClientUrl is set, and the reply ends right after "URL:".
        answered = client.Next() == "CLIVER 42:" + QByteArray::number(ClientVersionRecord(42).size()) + " <SU> URL:";
    }
    QVERIFY(ryx::test::EndWithSignal(process, SIGTERM, WaitMs));
    QVERIFY2(listening, output.constData());
    QVERIFY(answered);
    QCOMPARE(process.exitCode(), 0);
    QFile log(data.filePath("RyxServer.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains(" - Bad login/password from 127.0.0.1"));
    // The clear password was replaced in the named folder's file.
    QFile ini(data.filePath("RyxServer.ini"));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(!ini.readAll().contains("Password 1=pw\n"));
    QCOMPARE(QDir(folder.Folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);

    QProcess wrong;
    wrong.start(folder.Program(), {"--headless", "--dir", data.filePath("none")});
    QVERIFY(wrong.waitForFinished(WaitMs));
    // A --dir that does not lead to a folder gives 1 and not the 78 of an unusable settings file.
    QCOMPARE(wrong.exitCode(), 1);
    QVERIFY(wrong.readAllStandardError().contains("--dir " + QFile::encodeName(data.filePath("none")) +
                                                  " is not a folder"));
}

namespace {

// Resident memory of process `pid` in KiB, or -1.
qint64 ResidentKiB(qint64 pid)
{
    // Linux keeps a line such as "VmRSS:   12345 kB" in this file. The six bytes of the name are
    // cut off, the rest is trimmed and split at the spaces, and the first part, 12345, is the
    // number; its unit is KiB.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

// One connection floods the server with pings and never reads an answer, while another uses it
// normally. The server has to close the first before all pings are sent, say so, give the memory
// back and go on serving the second. Memory is measured before and after, so the bound applies to
// the growth and not to the size of the process.
void TestServerApp::peerThatDoesNotReadIsCutOff()
{
    FramedClient other;
    QVERIFY(other.Connect(m_port));
    other.Send(Ping);
    QCOMPARE(other.Next(), PingAnswer);
    const qint64 residentBefore = ResidentKiB(m_process.processId());
    QVERIFY(residentBefore > 0);

    // A plain socket with a small receive buffer that never reads: it only asks.
    const int hog = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(hog >= 0);
    auto closeHog = qScopeGuard([hog] { ::close(hog); });
    // Set before connecting, so that the small buffer already applies to the receive window. The
    // kernel can then take in little of the answers, and they soon pile up at the server.
    const int small = 4096;
    QCOMPARE(::setsockopt(hog, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket does not block, so connect may return at once with EINPROGRESS; the first poll
    // below waits until the connection can be written to.
    QVERIFY(::connect(hog, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS);

    // One block of 4096 frames, each a length of four bytes, highest first, and the 7 bytes of the
    // ping: 11 bytes a frame and 45056 in all. The length is written out by hand and would have to
    // change with the ping's text.
    QByteArray pings;
    for (int i = 0; i < 4096; ++i)
        pings += QByteArray("\0\0\0\7", 4) + Ping;
    // Unread answers to 2 million pings would be 84 MiB; the server must cut off long before.
    const qint64 limit = qint64(2'000'000) * (4 + Ping.size());
    qint64 sent = 0;
    bool cutOff = false;
    QDeadlineTimer deadline(60000);
    while (!cutOff && sent < limit && !deadline.hasExpired()) {
        // POLLERR and POLLHUP are reported without being asked for. Each wait lasts at most a
        // second, so the deadline in the loop's condition is looked at even when the server takes
        // nothing.
        pollfd wait{hog, POLLOUT, 0};
        if (::poll(&wait, 1, 1000) < 0)
            break;
        if (wait.revents & (POLLERR | POLLHUP)) {
            cutOff = true;
            break;
        }
        if (!(wait.revents & POLLOUT))
            continue;
        // Goes on exactly where the last send stopped, even inside a frame: after 50000 bytes the
        // offset is 50000 - 45056 = 4944, five bytes into a ping. Starting a frame anew would
        // garble the stream. MSG_NOSIGNAL turns a write to a closed connection into an error,
        // where SIGPIPE would end the test program.
        const ssize_t n = ::send(hog, pings.constData() + sent % pings.size(),
                                 size_t(pings.size() - sent % pings.size()), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            cutOff = true; // reset by the server
    }
    QVERIFY2(cutOff, qPrintable(QStringLiteral("still open after %1 bytes of pings").arg(sent)));
    QVERIFY2(WaitForOutput("bytes queued, connection closed"), m_output.constData());
    QVERIFY(m_output.contains("Client does not read: "));

    // The answers it never took were dropped: the server holds no more than the bound and some
    // slack (the frames' own bookkeeping; a sanitizer's shadow memory multiplies both).
#if defined(__SANITIZE_THREAD__)
    constexpr qint64 slackKiB = 4 * 48 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
    constexpr qint64 slackKiB = 2 * 48 * 1024;
#else
    // 48 MiB, written in KiB to match ResidentKiB. It has to stay well below the size of all the
    // answers together, or a server that kept them would pass.
    constexpr qint64 slackKiB = 48 * 1024;
#endif
    const qint64 residentAfter = ResidentKiB(m_process.processId());
    QVERIFY2(residentAfter - residentBefore < slackKiB,
             qPrintable(QStringLiteral("grew from %1 to %2 KiB").arg(residentBefore).arg(residentAfter)));
    // The client that reads is served as before, by the same server.
    other.Send(Ping);
    // This connection was open during the whole flood, and the login after it is a new one, so
    // both old and new clients are still served.
    QCOMPARE(other.Next(), PingAnswer);
    FramedClient later;
    QVERIFY(LogIn(later, "anna", "secret"));
}

// Runs without a graphical application object, so no display is needed.
QTEST_GUILESS_MAIN(TestServerApp)
#include "tst_serverapp.moc"
