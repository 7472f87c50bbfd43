// The console client's command line: long options give what the compact words give, in the
// order given; bad or missing values are usage errors; the password's ways and their order.
#include "client/core/clientconfig.h"
#include "client/core/consoleargs.h"
#include "common/util/utils.h"
#include "support/files.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace ryx;
using namespace ryx::test;

namespace {

// Every run starts from the same loaded settings.
ClientConfig StoredConfig(const QByteArray& storedPassword = "stored")
{
    // The stored values differ from what the rows pass, so a field that an option failed to change
    // shows up as old.host, 1000, olduser or stored in the compared text.
    ClientConfig config;
    CopyCut(config.Server, "old.host", sizeof config.Server);
    config.Port = 1000;
    CopyCut(config.UserLogin, "olduser", sizeof config.UserLogin);
    CopyCut(config.UserPassword, storedPassword.constData(), sizeof config.UserPassword);
    // Main must not turn up in any result: the rows with -A or --auto expect an empty project, so
    // automatic running does not copy the main project into AutoRunProject.
    CopyCut(config.MainProject, "Main", sizeof config.MainProject);
    return config;
}

// Flattens the six settings that the compact words and long options share into one line, so a
// single comparison covers them all and a failure shows the whole state. A change to this format
// has to be made in the expected texts of longAndCompactAgree_data and requests_data too. The TLS
// fields are left out; tlsOptions checks those itself.
QByteArray Describe(const ClientConfig& c)
{
    return "server=" + QByteArray(c.Server) + " port=" + QByteArray::number(c.Port) +
           " login=" + QByteArray(c.UserLogin) + " password=" + QByteArray(c.UserPassword) +
           " autoRun=" + QByteArray::number(c.AutoRun) + " project=" + QByteArray(c.AutoRunProject);
}

} // namespace

// Qt Test runs the private slots in the order declared, and a slot whose name has a twin ending in
// _data once for each row of that twin. The tests go through the client's two steps:
// ParseConsoleArgs turns the words into a ConsoleArgs, with error set for a bad line, and
// ApplyConsoleArgs then writes the result over loaded settings and tells whether a password is
// known. The steps are separate so that a usage error is found before any setting is touched.
class TestConsoleArgs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void longAndCompactAgree_data();
    void longAndCompactAgree();
    void runChoices_data();
    void runChoices();
    void requests_data();
    void requests();
    void usageErrors_data();
    void usageErrors();
    void tlsOptions_data();
    void tlsOptions();
    void passwordPrecedence_data();
    void passwordPrecedence();
    void passwordFileFirstLine_data();
    void passwordFileFirstLine();
    void passwordFileOthersCanRead_data();
    void passwordFileOthersCanRead();
    void promptNeedsATerminal();

private:
    // Gives the full path of a file in the shared folder; the file need not exist, which the row
    // for a missing password file relies on.
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    // One folder for the whole run, deleted with the test object. Files written by one slot are
    // still there for the later ones, so names must not clash with pw and other-pw.
    QTemporaryDir m_dir;
};

// Runs once before the other slots; if a check fails here, Qt Test skips them all. Both password
// files are readable by their owner alone, because a file the group can read makes
// ParseConsoleArgs add a warning, which the "owner only" row of passwordFileOthersCanRead expects
// not to see.
void TestConsoleArgs::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(WriteFile(Path("pw"), "from-file\n", QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(WriteFile(Path("other-pw"), "other-file\n", QFile::ReadOwner | QFile::WriteOwner));
}

void TestConsoleArgs::longAndCompactAgree_data()
{
    QTest::addColumn<QStringList>("compact");
    QTest::addColumn<QStringList>("longForm");
    QTest::addColumn<QByteArray>("expected");

    // An empty command line and a bare --console both leave the stored settings as they are.
    // autoRun=0 is still a real check, since the test sets AutoRun to 1 before applying.
    QTest::newRow("nothing") << QStringList{"--console"} << QStringList{}
                             << QByteArray(
                                    "server=old.host port=1000 login=olduser password=stored autoRun=0 project=");
    QTest::newRow("server") << QStringList{"-sabuild.example"} << QStringList{"--server", "build.example"}
                            << QByteArray("server=build.example port=1000 login=olduser password=stored autoRun=0 "
                                          "project=");
    QTest::newRow("server with =") << QStringList{"-sabuild.example"} << QStringList{"--server=build.example"}
                                   << QByteArray("server=build.example port=1000 login=olduser password=stored "
                                                 "autoRun=0 project=");
    QTest::newRow("port") << QStringList{"-sp27100"} << QStringList{"--port", "27100"}
                          << QByteArray("server=old.host port=27100 login=olduser password=stored autoRun=0 project=");
    QTest::newRow("port with =") << QStringList{"-sp27100"} << QStringList{"--port=27100"}
                                 << QByteArray("server=old.host port=27100 login=olduser password=stored autoRun=0 "
                                               "project=");
    QTest::newRow("user") << QStringList{"-uanna"} << QStringList{"--user", "anna"}
                          << QByteArray("server=old.host port=1000 login=anna password=stored autoRun=0 project=");
    // A word without a dash is a project to build, and naming one also switches autoRun on.
    QTest::newRow("project as a word and as an option")
        << QStringList{"ProjX"} << QStringList{"--project", "ProjX"}
        << QByteArray("server=old.host port=1000 login=olduser password=stored autoRun=1 project=ProjX");
    QTest::newRow("project with a blank") << QStringList{"My Proj"} << QStringList{"--project=My Proj"}
                                          << QByteArray("server=old.host port=1000 login=olduser password=stored "
                                                        "autoRun=1 project=My Proj");
    QTest::newRow("auto") << QStringList{"-A"} << QStringList{"--auto"}
                          << QByteArray("server=old.host port=1000 login=olduser password=stored autoRun=1 project=");
    // --auto clears a project named before it, while the next row names the project after --auto
    // and keeps it. Both end with autoRun=1, so the order shows in the project alone.
    QTest::newRow("auto after a project forgets it")
        << QStringList{"ProjX", "-A"} << QStringList{"--project", "ProjX", "--auto"}
        << QByteArray("server=old.host port=1000 login=olduser password=stored autoRun=1 project=");
    QTest::newRow("project after auto") << QStringList{"-A", "ProjX"} << QStringList{"--auto", "--project=ProjX"}
                                        << QByteArray("server=old.host port=1000 login=olduser password=stored "
                                                      "autoRun=1 project=ProjX");
    // The last word for a field wins, whichever kind it is.
    QTest::newRow("mixed kinds in order")
        << QStringList{"-uanna", "-sahost1", "-sp80", "Lib"}
        << QStringList{"--user=bob", "-uanna", "--server", "host0", "-sahost1", "-sp1", "--port=80", "Lib"}
        << QByteArray("server=host1 port=80 login=anna password=stored autoRun=1 project=Lib");
    // The compact side spells the password out and the long side reads it from the file pw, whose
    // first line is the same text. The test replaces @pw with the file's path.
    QTest::newRow("password") << QStringList{"-pfrom-file"} << QStringList{"--password-file", "@pw"}
                              << QByteArray("server=old.host port=1000 login=olduser password=from-file autoRun=0 "
                                            "project=");
    // Overlong values are cut without an error: 39 of the 60 letters of the login survive and 99
    // of the 150 of the project. These numbers follow the sizes of the fields in ClientConfig and
    // have to change with them.
    QTest::newRow("long values are cut to their fields")
        << QStringList{"-u" + QString(60, 'x'), QString(150, 'p')}
        << QStringList{"--user", QString(60, 'x'), "--project", QString(150, 'p')}
        << "server=old.host port=1000 login=" + QByteArray(39, 'x') +
               " password=stored autoRun=1 project=" + QByteArray(99, 'p');
}

// Both spellings are held against the same expected text rather than against each other, so a
// mistake that both share is caught as well.
void TestConsoleArgs::longAndCompactAgree()
{
    QFETCH(QStringList, compact);
    QFETCH(QStringList, longForm);
    QFETCH(QByteArray, expected);
    // Only an argument that begins with @ is replaced, so a row here must give the file as a
    // separate word: "--password-file", "@pw" works, "--password-file=@pw" would stay as it is.
    for (QString& arg : longForm)
        if (arg.startsWith('@'))
            arg = Path(arg.mid(1));
    for (const QStringList& args : {compact, longForm}) {
        const ConsoleArgs parsed = ParseConsoleArgs(args);
        QVERIFY2(parsed.error.isEmpty(), qPrintable(args.join(' ') + ": " + parsed.error));
        // Fresh settings for each spelling, otherwise what the compact words wrote would hide a
        // long option that does nothing.
        ClientConfig config = StoredConfig();
        // Starting from 1 proves that ApplyConsoleArgs sets AutoRun itself: rows without a project
        // or --auto expect 0 afterwards.
        config.AutoRun = 1; // the settings start from 0
        // The environment password is empty, yet the result must be true, since the stored
        // password or the one from the row counts as known.
        QVERIFY(ApplyConsoleArgs(parsed, config, QByteArray()));
        QVERIFY2(Describe(config) == expected, qPrintable(args.join(' ') + ": " + Describe(config)));
    }
}

void TestConsoleArgs::runChoices_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected"); // list, update, wait, timeout, idle, help, version, progress

    // With no options the idle limit is 120 seconds, while wait and timeout are 0, that is, not
    // asked for.
    QTest::newRow("defaults") << QStringList{"--console", "Hello"} << QByteArray("0 0 0 0 120 0 0 0");
    QTest::newRow("--wait asks every 5 s") << QStringList{"--wait", "Hello"} << QByteArray("0 0 5 0 120 0 0 0");
    QTest::newRow("--wait=SECONDS") << QStringList{"--wait=2", "Hello"} << QByteArray("0 0 2 0 120 0 0 0");
    // Waiting 300 seconds between questions would exceed the default idle limit of 120, but an
    // idle limit of 0 means none, so the pair is accepted. usageErrors_data has the opposite case,
    // a wait of 10 against a limit of 10.
    QTest::newRow("--wait with the idle limit off")
        << QStringList{"--wait=300", "--idle-timeout=0"} << QByteArray("0 0 300 0 0 0 0 0");
    QTest::newRow("limits in both forms")
        << QStringList{"--timeout", "30", "--idle-timeout=7"} << QByteArray("0 0 0 30 7 0 0 0");
    QTest::newRow("--list") << QStringList{"--console", "--list"} << QByteArray("1 0 0 0 120 0 0 0");
    QTest::newRow("--update") << QStringList{"--update"} << QByteArray("0 1 0 0 120 0 0 0");
    QTest::newRow("-h") << QStringList{"-h"} << QByteArray("0 0 0 0 120 1 0 0");
    QTest::newRow("--help") << QStringList{"--help"} << QByteArray("0 0 0 0 120 1 0 0");
    QTest::newRow("--version") << QStringList{"--version"} << QByteArray("0 0 0 0 120 0 1 0");
    QTest::newRow("--update --progress") << QStringList{"--update", "--progress"} << QByteArray("0 1 0 0 120 0 0 1");
}

void TestConsoleArgs::runChoices()
{
    QFETCH(QStringList, args);
    const ConsoleArgs parsed = ParseConsoleArgs(args);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    // The flags print as 0 or 1, so the eight choices make one line in the order named at the
    // "expected" column. A new choice is added at the end here and in all rows.
    const QByteArray got = QByteArray::number(parsed.list) + ' ' + QByteArray::number(parsed.update) + ' ' +
                           QByteArray::number(parsed.waitSeconds) + ' ' + QByteArray::number(parsed.timeoutSeconds) +
                           ' ' + QByteArray::number(parsed.idleSeconds) + ' ' + QByteArray::number(parsed.help) + ' ' +
                           QByteArray::number(parsed.version) + ' ' + QByteArray::number(parsed.progress);
    // QTEST fetches the named column and compares it, so no QFETCH of "expected" is needed.
    QTEST(got, "expected");
}

void TestConsoleArgs::requests_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected"); // the request's option, project, number, limit, json
    QTest::addColumn<QByteArray>("config");   // the settings after the command line

    // What Describe gives for untouched settings. Most requests expect exactly this: the project
    // named after --history or --log belongs to the request and does not become a project to
    // build, so autoRun stays 0.
    const QByteArray stored = "server=old.host port=1000 login=olduser password=stored autoRun=0 project=";
    // No project is an empty name in the brackets, meaning all of them. The number 0 stands for no
    // build number given, and 20 is the limit when --limit is absent.
    QTest::newRow("history of every project")
        << QStringList{"--history"} << QByteArray("--history [] 0 20 0") << stored;
    QTest::newRow("history of a project")
        << QStringList{"--history", "Hello"} << QByteArray("--history [Hello] 0 20 0") << stored;
    QTest::newRow("history with =") << QStringList{"--history=My Proj"} << QByteArray("--history [My Proj] 0 20 0")
                                    << stored;
    // --limit and --json come before the request they belong to, so whether they fit can be judged
    // only once the whole line has been read.
    QTest::newRow("history, limit and json in any order") << QStringList{"--json", "--limit", "5", "--history", "Hello"}
                                                          << QByteArray("--history [Hello] 0 5 1") << stored;
    // 100000 is the highest limit accepted; 100001 is refused in usageErrors_data.
    QTest::newRow("limit with =") << QStringList{"--history", "--limit=100000"} << QByteArray("--history [] 0 100000 0")
                                  << stored;
    // A compact word after the request is a setting, not its project.
    QTest::newRow("history, then compact words")
        << QStringList{"--history", "-uanna", "-sabuild.example"} << QByteArray("--history [] 0 20 0")
        << QByteArray("server=build.example port=1000 login=anna password=stored autoRun=0 project=");
    QTest::newRow("log of the newest build")
        << QStringList{"--log", "Hello"} << QByteArray("--log [Hello] 0 20 0") << stored;
    QTest::newRow("log of a build") << QStringList{"--log", "Hello", "12"} << QByteArray("--log [Hello] 12 20 0")
                                    << stored;
    // With --log=Hello the build number is still the next word, and the compact word after it goes
    // back to being a setting.
    QTest::newRow("log with = and a number")
        << QStringList{"--log=Hello", "12", "-uanna"} << QByteArray("--log [Hello] 12 20 0")
        << QByteArray("server=old.host port=1000 login=anna password=stored "
                      "autoRun=0 project=");
    // The first word after --log is the project even when it is all digits; only a second word is
    // read as a build number. So 2026 lands in the brackets and the number stays 0.
    QTest::newRow("log of a project named by digits")
        << QStringList{"--log", "2026"} << QByteArray("--log [2026] 0 20 0") << stored;
    QTest::newRow("follow") << QStringList{"--follow", "Hello", "--user", "anna"}
                            << QByteArray("--follow [Hello] 0 20 0")
                            << QByteArray("server=old.host port=1000 login=anna password=stored autoRun=0 project=");
    QTest::newRow("cancel with =") << QStringList{"--cancel=Hello"} << QByteArray("--cancel [Hello] 0 20 0") << stored;
    // The console refuses these with a request; the parser only keeps them.
    QTest::newRow("a project to build beside")
        << QStringList{"--cancel", "Hello", "--project", "Other"} << QByteArray("--cancel [Hello] 0 20 0")
        << QByteArray("server=old.host port=1000 login=olduser "
                      "password=stored autoRun=1 project=Other");
}

// Checks both halves of a request line: what the request itself holds, and that the settings
// change only by the words that are settings.
void TestConsoleArgs::requests()
{
    QFETCH(QStringList, args);
    const ConsoleArgs parsed = ParseConsoleArgs(args);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    const QByteArray got = RequestOption(parsed.request).toLatin1() + " [" + parsed.requestProject + "] " +
                           QByteArray::number(parsed.logNumber) + ' ' + QByteArray::number(parsed.historyLimit) + ' ' +
                           QByteArray::number(parsed.json);
    QTEST(got, "expected");
    ClientConfig config = StoredConfig();
    // The result is ignored because these rows do not concern the password; passwordPrecedence
    // checks it.
    ApplyConsoleArgs(parsed, config, QByteArray());
    QTEST(Describe(config), "config");
}

// The messages are compared word for word, so rewording one in the parser means changing it here.
// Many rows name the accepted range as well, which ties the limits to the text shown to the user.
void TestConsoleArgs::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << QString("unknown option --frobnicate");
    // The message repeats the argument as typed, with its value, not just the option's name.
    QTest::newRow("option misspelt with a value")
        << QStringList{"--servers=h"} << QString("unknown option --servers=h");
    // Pairs of an option and what it asks for. The loop below makes three rows of each pair, 18 in
    // all; for --port the expected text becomes "--port needs a port number".
    const QStringList needsValue[] = {{"--server", "a host name or address"},
                                      {"--port", "a port number"},
                                      {"--user", "a login"},
                                      {"--project", "a project name"},
                                      {"--password-file", "a file name"},
                                      {"--timeout", "a number of seconds"}};
    for (const QStringList& option : needsValue) {
        const QString error = option[0] + " needs " + option[1];
        QTest::addRow("%s at the end", qPrintable(option[0])) << QStringList{"Hello", option[0]} << error;
        // The following --list must not be swallowed as the value: a forgotten value is reported
        // instead of, say, a server called --list.
        QTest::addRow("%s before another option", qPrintable(option[0])) << QStringList{option[0], "--list"} << error;
        QTest::addRow("%s= empty", qPrintable(option[0])) << QStringList{option[0] + "="} << error;
    }
    QTest::newRow("port not a number") << QStringList{"--port", "http"}
                                       << QString("--port takes a port number from 1 to 65535, not \"http\"");
    QTest::newRow("port with letters") << QStringList{"--port=27072x"}
                                       << QString("--port takes a port number from 1 to 65535, not \"27072x\"");
    QTest::newRow("port 0") << QStringList{"--port=0"}
                            << QString("--port takes a port number from 1 to 65535, not \"0\"");
    // 65536 is the first number past the range, as 0 in the row before is the last one below it.
    QTest::newRow("port too big") << QStringList{"--port", "65536"}
                                  << QString("--port takes a port number from 1 to 65535, not \"65536\"");
    // Qt's own number conversion takes "+80" as 80, so this row holds the parser to plain digits.
    // The build number and --limit have the same row.
    QTest::newRow("port with a sign") << QStringList{"--port=+80"}
                                      << QString("--port takes a port number from 1 to 65535, not \"+80\"");
    QTest::newRow("timeout not a number")
        << QStringList{"--timeout", "abc"}
        << QString("--timeout takes a whole number of seconds from 0 to 1000000, not \"abc\"");
    // Zero is refused here although --timeout accepts it: a wait of 0 would be the same as no
    // --wait at all, which runChoices shows as 0.
    QTest::newRow("wait of 0") << QStringList{"--wait=0"}
                               << QString(
                                      "--wait=SECONDS takes a whole number of seconds from 1 to 1000000, not \"0\"");
    QTest::newRow("wait not a number")
        << QStringList{"--wait=soon"}
        << QString("--wait=SECONDS takes a whole number of seconds from 1 to 1000000, not \"soon\"");
    // Equal values are refused too: the wait has to be strictly shorter than the idle limit, so 9
    // would pass against 10 and 10 does not.
    QTest::newRow("wait as long as the idle limit")
        << QStringList{"--idle-timeout", "10", "--wait=10"}
        << QString("--wait=10 must be shorter than the --idle-timeout of 10 s");
    QTest::newRow("flag with a value") << QStringList{"--update=yes"} << QString("--update takes no value");
    QTest::newRow("--auto with a value") << QStringList{"--auto=Hello"} << QString("--auto takes no value");
    QTest::newRow("--list with --update")
        << QStringList{"--list", "--update"} << QString("--list and --update do not go together");
    QTest::newRow("--wait with --list") << QStringList{"--wait", "--list"}
                                        << QString("--wait is for a build, not for --list");
    QTest::newRow("--wait with --update")
        << QStringList{"--update", "--wait=2"} << QString("--wait is for a build, not for --update");
    // %1 takes the value as typed, colons included, for the three fingerprint rows below.
    const QString notAPin = "--tls-fingerprint takes the 64 hex digits of a SHA-256 fingerprint (colons allowed), "
                            "not \"%1\"";
    QTest::newRow("fingerprint too short") << QStringList{"--tls-fingerprint", "ab:cd"} << notAPin.arg("ab:cd");
    // Has the right length of 64, so it is the check for hex digits that must refuse it.
    QTest::newRow("fingerprint not hex") << QStringList{"--tls-fingerprint=" + QString(64, 'g')}
                                         << notAPin.arg(QString(64, 'g'));
    // One a and 63 b make 64 valid digits, so counting digits would accept it. The colon stands
    // after one digit instead of after a pair, and that alone makes it wrong.
    QTest::newRow("fingerprint with colons out of place")
        << QStringList{"--tls-fingerprint", "a:" + QString(63, 'b')} << notAPin.arg("a:" + QString(63, 'b'));
    QTest::newRow("--tls with a value") << QStringList{"--tls=1"} << QString("--tls takes no value");
    QTest::newRow("--tls-ca-file at the end")
        << QStringList{"--tls-ca-file"} << QString("--tls-ca-file needs a file name");

    // These three requests need a project, unlike --history. Each gets four rows; in the one with
    // --limit=5 the missing project is reported, not that --limit is for --history.
    for (const char* request : {"--log", "--follow", "--cancel"}) {
        const QString error = QString("%1 needs a project name").arg(request);
        QTest::addRow("%s at the end", request) << QStringList{"-uanna", request} << error;
        QTest::addRow("%s before an option", request) << QStringList{request, "--limit=5"} << error;
        QTest::addRow("%s before a compact word", request) << QStringList{request, "-uanna"} << error;
        QTest::addRow("%s= empty", request) << QStringList{QString(request) + "="} << error;
    }
    // --history alone means all projects, but with an equals sign a name was announced and left
    // out, which is an error.
    QTest::newRow("--history= empty") << QStringList{"--history="} << QString("--history needs a project name");
    // The word after the project has to be a build number; it is not taken as a project to build.
    QTest::newRow("log number not a number")
        << QStringList{"--log", "Hello", "newest"}
        << QString("--log takes PROJECT [NUMBER]: NUMBER is a build number from 1, not \"newest\"");
    // Builds count from 1, and 0 is what logNumber holds when no number was given, so a typed 0
    // must not pass for the newest build.
    QTest::newRow("log number 0") << QStringList{"--log", "Hello", "0"}
                                  << QString("--log takes PROJECT [NUMBER]: NUMBER is a build number from 1, not "
                                             "\"0\"");
    QTest::newRow("log number with a sign")
        << QStringList{"--log=Hello", "+3"}
        << QString("--log takes PROJECT [NUMBER]: NUMBER is a build number from 1, not \"+3\"");
    QTest::newRow("two requests") << QStringList{"--history", "--cancel", "Hello"}
                                  << QString("--history and --cancel do not go together");
    QTest::newRow("a request twice") << QStringList{"--follow", "A", "--follow", "B"}
                                     << QString("--follow is given twice");
    // The request is named first in the message although --list comes first on the line. Two
    // requests, as in the row "two requests", are named in the order given.
    QTest::newRow("a request with --list")
        << QStringList{"--list", "--history"} << QString("--history and --list do not go together");
    QTest::newRow("a request with --update")
        << QStringList{"--log", "Hello", "--update"} << QString("--log and --update do not go together");
    QTest::newRow("--wait with a request")
        << QStringList{"--wait", "--follow", "Hello"} << QString("--wait is for a build, not for --follow");
    QTest::newRow("--limit without --history")
        << QStringList{"--limit", "5", "--log", "Hello"} << QString("--limit is for --history");
    QTest::newRow("--json without --history") << QStringList{"--json", "Hello"} << QString("--json is for --history");
    QTest::newRow("--json with a value") << QStringList{"--history", "--json=1"} << QString("--json takes no value");
    QTest::newRow("--progress with a value")
        << QStringList{"--update", "--progress=1"} << QString("--progress takes no value");
    // The values just outside 1 to 100000 on both sides, a word and a signed number. The loop uses
    // addRow because newRow does not format its name.
    for (const char* limit : {"0", "100001", "ten", "+5"})
        QTest::addRow("--limit %s", limit)
            << QStringList{"--history", "--limit", limit}
            << QString("--limit takes a number of builds from 1 to 100000, not \"%1\"").arg(limit);
    QTest::newRow("--limit without its value")
        << QStringList{"--history", "--limit"} << QString("--limit needs a number of builds");
}

void TestConsoleArgs::tlsOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("tls");
    QTest::addColumn<QByteArray>("caFile");
    QTest::addColumn<QByteArray>("fingerprint");
    // Sixteen digits four times over: 64 hex digits, the length of a SHA-256 value. It is also the
    // form expected in the settings, lower case without colons.
    const QByteArray hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Puts a colon after each pair of digits except the last, which the lookahead leaves out:
    // 01:23:45 and so on, 64 digits and 31 colons. The test then shows that the stored pin has
    // lost both the colons and the capitals.
    const QString colons = QString::fromLatin1(hex.toUpper()).replace(QRegularExpression("(..)(?!$)"), "\\1:");
    QTest::newRow("none") << QStringList{"Hello"} << 0 << QByteArray() << QByteArray();
    QTest::newRow("--tls") << QStringList{"--tls"} << 1 << QByteArray() << QByteArray();
    // The path is passed on without a look at the file: the row expects no error whether or not it
    // exists.
    QTest::newRow("an authority file implies --tls")
        << QStringList{"--tls-ca-file", "/etc/ryx/ca.pem"} << 1 << QByteArray("/etc/ryx/ca.pem") << QByteArray();
    QTest::newRow("a pin with colons, upper case")
        << QStringList{"--tls-fingerprint=" + colons} << 1 << QByteArray() << hex;
    QTest::newRow("a bare pin") << QStringList{"--tls-fingerprint", QString::fromLatin1(hex)} << 1 << QByteArray()
                                << hex;
}

void TestConsoleArgs::tlsOptions()
{
    QFETCH(QStringList, args);
    QFETCH(int, tls);
    QFETCH(QByteArray, caFile);
    QFETCH(QByteArray, fingerprint);
    const ConsoleArgs parsed = ParseConsoleArgs(args);
    QCOMPARE(parsed.error, QString());
    // Default settings are enough here, since the rows look at the TLS fields alone and the "none"
    // row expects them off and empty.
    ClientConfig config;
    ApplyConsoleArgs(parsed, config, {});
    QCOMPARE(config.Tls, tls);
    QCOMPARE(QByteArray(config.TlsCaFile), caFile);
    QCOMPARE(QByteArray(config.TlsFingerprint), fingerprint);
}

// All rows expect a message, so a line the parser wrongly accepts fails here as well, with its
// empty error.
void TestConsoleArgs::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QCOMPARE(ParseConsoleArgs(args).error, error);
}

// From strongest to weakest: the command line, the environment, the stored password. Among several
// on the command line the last one wins, be it -p or a file. "known" is what ApplyConsoleArgs
// returns, false only in the row where no source has a password.
void TestConsoleArgs::passwordPrecedence_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("known");

    QTest::newRow("stored") << QByteArray("stored") << QStringList{} << QByteArray() << QByteArray("stored") << true;
    QTest::newRow("none anywhere") << QByteArray() << QStringList{} << QByteArray() << QByteArray() << false;
    QTest::newRow("environment over stored")
        << QByteArray("stored") << QStringList{} << QByteArray("from-env") << QByteArray("from-env") << true;
    QTest::newRow("environment when nothing is stored")
        << QByteArray() << QStringList{} << QByteArray("from-env") << QByteArray("from-env") << true;
    QTest::newRow("empty environment counts as none")
        << QByteArray("stored") << QStringList{} << QByteArray("") << QByteArray("stored") << true;
    QTest::newRow("-p over environment") << QByteArray("stored") << QStringList{"-pcmd"} << QByteArray("from-env")
                                         << QByteArray("cmd") << true;
    QTest::newRow("file over environment") << QByteArray("stored") << QStringList{"--password-file", "@pw"}
                                           << QByteArray("from-env") << QByteArray("from-file") << true;
    QTest::newRow("-p then file: the file") << QByteArray() << QStringList{"-pcmd", "--password-file=@pw"}
                                            << QByteArray() << QByteArray("from-file") << true;
    // /Pcmd is another spelling of -pcmd, with a slash and a capital letter.
    QTest::newRow("file then -p: -p") << QByteArray() << QStringList{"--password-file=@pw", "/Pcmd"} << QByteArray()
                                      << QByteArray("cmd") << true;
    QTest::newRow("two files: the last") << QByteArray()
                                         << QStringList{"--password-file=@pw", "--password-file=@other-pw"}
                                         << QByteArray() << QByteArray("other-file") << true;
    // Given empty on purpose: no prompt, no environment.
    QTest::newRow("-p without a value") << QByteArray("stored") << QStringList{"-p"} << QByteArray("from-env")
                                        << QByteArray() << true;
    // -sp is the port, not a password.
    QTest::newRow("-sp is no password word")
        << QByteArray() << QStringList{"-sp80"} << QByteArray("from-env") << QByteArray("from-env") << true;
}

// The @ may stand inside an argument here, as in --password-file=@pw, so it is replaced wherever
// it occurs by the folder and a slash. No other argument of these rows may contain an @.
void TestConsoleArgs::passwordPrecedence()
{
    QFETCH(QByteArray, stored);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, environment);
    for (QString& arg : args)
        arg.replace('@', m_dir.path() + '/');
    const ConsoleArgs parsed = ParseConsoleArgs(args);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    ClientConfig config = StoredConfig(stored);
    const bool known = ApplyConsoleArgs(parsed, config, environment);
    QTEST(QByteArray(config.UserPassword), "password");
    QTEST(known, "known");
}

void TestConsoleArgs::passwordFileFirstLine_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("one line") << QByteArray("s3cret\n") << QByteArray("s3cret");
    QTest::newRow("no line end") << QByteArray("s3cret") << QByteArray("s3cret");
    // The carriage return goes along with the line feed, so a file with Windows line ends gives
    // the same password; left in, it would make the login fail.
    QTest::newRow("CR LF, more lines") << QByteArray("s3cret\r\nsecond\n") << QByteArray("s3cret");
    // Blanks at either end belong to the password, so the line must not be trimmed.
    QTest::newRow("blanks kept") << QByteArray(" two words \n") << QByteArray(" two words ");
    // An empty first line is an empty password, not a reason to read on to "second".
    QTest::newRow("empty first line") << QByteArray("\nsecond\n") << QByteArray();
    QTest::newRow("empty file") << QByteArray() << QByteArray();
}

void TestConsoleArgs::passwordFileFirstLine()
{
    QFETCH(QByteArray, content);
    QVERIFY(WriteFile(Path("line"), content, QFile::ReadOwner | QFile::WriteOwner));
    const ConsoleArgs parsed = ParseConsoleArgs({"--password-file", Path("line")});
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    ClientConfig config = StoredConfig();
    // The environment and the settings both offer a password, yet the rows with an empty file
    // expect an empty one and a result of true: naming a file settles the matter, whatever is in
    // it.
    QVERIFY(ApplyConsoleArgs(parsed, config, "from-env"));
    QTEST(QByteArray(config.UserPassword), "password");
}

void TestConsoleArgs::passwordFileOthersCanRead_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error"); // empty: read
    QTest::addColumn<bool>("warned");
    QTest::newRow("owner only") << QString("pw") << QString() << false;
    // Group read permission brings a warning but no error: the password is still taken.
    QTest::newRow("group may read") << QString("shared") << QString() << true;
    QTest::newRow("missing") << QString("nothing-here") << QString("No such file or directory") << false;
    // A folder gets wording of its own, while the missing and unreadable rows expect the system's
    // usual texts for those errors.
    QTest::newRow("a folder") << QString("folder") << QString("it is a folder") << false;
    QTest::newRow("unreadable") << QString("locked") << QString("Permission denied") << false;
}

void TestConsoleArgs::passwordFileOthersCanRead()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    QFETCH(bool, warned);
    // The files are written again for each row, whichever one the row uses. "locked" keeps its
    // owner's write permission, without which the next row could not write it again.
    QVERIFY(WriteFile(Path("shared"), "pw\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QVERIFY(QDir().mkpath(Path("folder")));
    QVERIFY(WriteFile(Path("locked"), "pw\n", QFile::WriteOwner));
    // Root is not held back by permission bits. Trying to open the file finds that out directly,
    // and only the row that depends on it is skipped.
    if (name == "locked" && QFile(Path("locked")).open(QIODevice::ReadOnly))
        QSKIP("this account reads files without read permission (root)");

    const ConsoleArgs parsed = ParseConsoleArgs({"--password-file=" + Path(name)});
    if (error.isEmpty()) {
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    } else {
        // The error names the file and says why.
        QCOMPARE(parsed.error, "cannot read the password file " + Path(name) + ": " + error);
    }
    // Compared in both directions: the shared file must warn, and the private file and the three
    // failing ones must not.
    QCOMPARE(!parsed.warnings.isEmpty(), warned);
    if (warned)
        QVERIFY(parsed.warnings.first().contains(Path(name)));
}

void TestConsoleArgs::promptNeedsATerminal()
{
    // The test's standard input is never a terminal under CTest; with one, there is nothing to test.
    if (::isatty(0))
        QSKIP("standard input is a terminal");
    // A marker that shows whether the prompt wrote to its output: when it cannot ask, it has to
    // return false and leave the caller's password alone.
    QByteArray password = "untouched";
    QVERIFY(!PromptForPassword("Password: ", password));
    QCOMPARE(password, QByteArray("untouched"));
}

// Makes a main() with a QCoreApplication, so the test runs without a display. The moc file has to
// be included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestConsoleArgs)
#include "tst_consoleargs.moc"
