// The README's first server, run as the README gives it: its RyxServer.ini and registry.ini are
// read from README.md (the ```ini block after each "<!-- readme-example: NAME -->" marker), the
// database files from its setup lines. Only /srv/ryx, /opt/sourcesafe and /srv/vss/main become
// temporary folders and port 27072 a free one; then RyxClient --console builds the project.

#include "support/files.h"
#include "support/processes.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace ryx::test;

namespace {

constexpr int WaitMs = 60000;

// The ```ini block that follows `marker`; empty when there is none.
QByteArray IniBlock(const QByteArray& readme, const QByteArray& marker)
{
    const qsizetype at = readme.indexOf(marker);
    if (at < 0)
        return {};
    const QByteArray open = "```ini\n";
    const qsizetype begin = readme.indexOf(open, at);
    const qsizetype end = begin < 0 ? -1 : readme.indexOf("\n```", begin + open.size());
    return end < 0 ? QByteArray() : readme.mid(begin + open.size(), end - begin - open.size() + 1);
}

// The quoted text of the README's setup line that writes `target`, e.g. echo '...' > target.
QByteArray SetupText(const QByteArray& readme, const QString& command, const QString& target)
{
    const QRegularExpression line(command + QStringLiteral(" '([^']*)'\\s*\\\\?\\s*> ") +
                                  QRegularExpression::escape(target));
    return line.match(QString::fromUtf8(readme)).captured(1).toUtf8();
}

} // namespace

class TestReadmeExample : public QObject
{
    Q_OBJECT

private slots:
    void firstConfigurationBuilds();
};

void TestReadmeExample::firstConfigurationBuilds()
{
    const QByteArray readme = ReadFile(QStringLiteral(RYX_README));
    QVERIFY(!readme.isEmpty());
    QByteArray serverIni = IniBlock(readme, "<!-- readme-example: RyxServer.ini -->");
    QByteArray registryIni = IniBlock(readme, "<!-- readme-example: registry.ini -->");
    const QByteArray users = SetupText(readme, "echo", "/srv/vss/main/users.txt");
    QByteArray source = SetupText(readme, "printf", "/srv/vss/main/data/Hello/hello.c");
    QVERIFY2(!serverIni.isEmpty() && !registryIni.isEmpty(), "README.md lacks a marked ini example");
    QVERIFY2(!users.isEmpty() && !source.isEmpty(), "README.md lacks the lines that write users.txt and hello.c");
    source.replace("\\n", "\n");

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray base = QFile::encodeName(root.path());
    const QByteArray port = QByteArray::number(FreePort());
    QVERIFY(port != "0");
    // The only changes: folders and port. Each must be found, or the README changed under the test.
    const QList<std::pair<QByteArray, QByteArray>> places = {{"/srv/ryx", base + "/srv/ryx"},
                                                             {"/opt/sourcesafe", base + "/opt/sourcesafe"},
                                                             {"/srv/vss/main", base + "/srv/vss/main"}};
    QVERIFY(serverIni.contains("\nPort=27072\n") && serverIni.contains("/srv/ryx/"));
    QVERIFY(registryIni.contains("/opt/sourcesafe/") && registryIni.contains("/srv/vss/main"));
    serverIni.replace("\nPort=27072\n", "\nPort=" + port + "\n");
    for (const auto& [from, to] : places) {
        serverIni.replace(from, to);
        registryIni.replace(from, to);
    }

    const QString srv = root.filePath("srv/ryx");
    QVERIFY(QDir().mkpath(srv) && QDir().mkpath(root.filePath("opt/sourcesafe")));
    QVERIFY(CopyProgram(QStringLiteral(RYX_SERVER_BIN), srv + "/RyxServer"));
    QVERIFY(CopyProgram(QStringLiteral(RYX_SS_BIN), root.filePath("opt/sourcesafe/ss")));
    QVERIFY(WriteFile(root.filePath("srv/vss/main/data/Hello/hello.c"), source));
    QVERIFY(WriteFile(root.filePath("srv/vss/main/users.txt"), users + "\n"));
    QVERIFY(WriteFile(srv + "/RyxServer.ini", serverIni));
    QVERIFY(WriteFile(srv + "/registry.ini", registryIni));

    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(srv + "/RyxServer", {QStringLiteral("--headless")});
    QByteArray output;
    QVERIFY2(WaitForOutput(server, output, "Server started Listening, Port: " + port, WaitMs), output.constData());

    // The account of the README's [Users] section; the client's own folder holds nothing else.
    QTemporaryDir clientDir;
    QVERIFY(clientDir.isValid());
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), clientDir.filePath("RyxClient")));
    QProcess client;
    client.start(clientDir.filePath("RyxClient"),
                 {"--console", "-sa127.0.0.1", "-sp" + QString::fromLatin1(port), "-uanna", "-psecret", "Hello"});
    const bool ended = client.waitForFinished(WaitMs);
    if (!ended)
        client.kill();
    const QByteArray clientOutput = client.readAllStandardOutput() + client.readAllStandardError();
    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(WaitMs));
    output += server.readAll();

    const QByteArray report = "client:\n" + clientOutput + "\nserver:\n" + output;
    QVERIFY2(ended && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0, report.constData());
    QCOMPARE(server.exitCode(), 0);
    QVERIFY2(output.contains("Building Hello finished, user:anna"), report.constData());

    // The program the build made, from the sources the stand-in ss fetched (the README's hello.c).
    QProcess built;
    built.start(srv + "/work/hello/hello", QStringList());
    QVERIFY(built.waitForFinished(WaitMs));
    QCOMPARE(built.readAllStandardOutput(), QByteArray("Hello from a RYX build\n"));
}

QTEST_GUILESS_MAIN(TestReadmeExample)
#include "tst_readmeexample.moc"
