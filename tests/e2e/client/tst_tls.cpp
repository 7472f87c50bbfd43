// TLS end to end: RyxServer --headless with a certificate this test makes (openssl req) and
// RyxClient --console, each in a temporary folder. A relay in the test sits between client and
// TLS port and keeps every byte that passes, so the test sees what travels on the wire.

#include "support/files.h"
#include "support/processes.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace ryx::test;

namespace {

// The bound for one wait. Starting a server and running a client against it each get the full
// time.
constexpr int WaitMs = 60000;

// Forwards every connection it accepts to `target` and keeps the bytes of both directions.
class RecordingRelay : public QTcpServer
{
public:
    bool Start(quint16 target)
    {
        // Set before listening, because the handler below reads it for every connection that comes
        // in.
        m_target = target;
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the loop takes them all.
            while (QTcpSocket* client = nextPendingConnection()) {
                // A child of the client's socket: deleting the client's socket at the end deletes
                // this one too.
                auto* server = new QTcpSocket(client);
                // Returns before the connection stands. What the client sends meanwhile is kept in
                // the socket's write buffer and goes out once it is connected.
                server->connectToHost(QHostAddress::LocalHost, m_target);
                // The other socket is given as context, so Qt drops this connection when that
                // socket is destroyed and the lambda cannot use it afterwards.
                connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
                    const QByteArray bytes = client->readAll();
                    toServer += bytes;
                    server->write(bytes);
                });
                connect(server, &QTcpSocket::readyRead, client, [this, client, server] {
                    const QByteArray bytes = server->readAll();
                    toClient += bytes;
                    client->write(bytes);
                });
                // When one side closes, the other is closed too. disconnectFromHost first sends
                // what is still in the write buffer, so the last bytes before a close are not
                // lost.
                connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, which serverPort() tells afterwards. The result
        // is false when listening failed.
        return listen(QHostAddress::LocalHost, 0);
    }
    // Both buffers grow over all connections until a test clears them, so they have to be emptied
    // before a run that is to be judged alone.
    QByteArray toServer;
    QByteArray toClient;

private:
    quint16 m_target = 0;
};

struct Run
{
    // Stays -1 when the client did not end in time or crashed, so it cannot be taken for one of
    // the client's own exit codes.
    int exitCode = -1;
    QByteArray output;
};

} // namespace

// One server, with a plain and a TLS port, serves all rows of clientRuns. The tests about starting
// a server use separate folders and processes, and copy the certificate and key made in
// initTestCase.
class TestTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void clientRuns_data();
    void clientRuns();
    void startRefusals_data();
    void startRefusals();
    void tlsOnly();
    void tlsPortInUse();

private:
    QString ServerPath(const QString& name) const { return m_server.filePath(name); }
    QString ClientPath(const QString& name) const { return m_client.filePath(name); }
    // `ports` goes in front of the other [Server] lines as it is, so it has to end with a newline.
    QByteArray ServerIni(const QByteArray& ports) const;
    // Runs the client with `args` while the event loop serves the relay.
    Run RunClient(const QStringList& args);
    // The server's output since the last call.
    QByteArray ServerOutput();

    // The folders are declared before the process and so destroyed after it, when the server no
    // longer uses them.
    QTemporaryDir m_server;
    QTemporaryDir m_client;
    QProcess m_serverProcess;
    QByteArray m_serverOutput;
    quint16 m_plainPort = 0;
    quint16 m_tlsPort = 0;
    QByteArray m_fingerprint; // "AB:CD:..."
    RecordingRelay m_relay;
};

QByteArray TestTls::ServerIni(const QByteArray& ports) const
{
    // The work folder is the shared one even when the settings are written for a server in another
    // folder, so it exists for each of them.
    const QByteArray work = QFile::encodeName(ServerPath("work"));
    // The certificate and key are named without a folder. The server looks for them in its own
    // folder, so each folder that gets these settings needs copies of both files.
    return "[Server]\n" + ports +
           "WriteLog=1\nTlsCertificate=cert.pem\nTlsKey=key.pem\n[Projects]\nId 1=1\nName 1=Tiny\n"
           "OutPath 1=" +
           work + "\nCompileCmd 1=sh -c \"echo tiny > out.bin\"\nCompiled 1=" + work +
           "/out.bin\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=s3cr3t-pw\nName 1=Anna\n[Rights]\n1-1=1\n";
}

void TestTls::initTestCase()
{
    QVERIFY(m_server.isValid() && m_client.isValid());
    QVERIFY(CopyProgram(QStringLiteral(RYX_SERVER_BIN), ServerPath("RyxServer")));
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), ClientPath("RyxClient")));
    QVERIFY(QDir().mkpath(ServerPath("work")));
    QByteArray why;
    // Made before the server starts, since the server loads both files at its start. An empty
    // fingerprint means failure, and `why` then holds the reason.
    m_fingerprint = MakeServerCertificate(ServerPath("key.pem"), ServerPath("cert.pem"), WaitMs, &why);
    QVERIFY2(!m_fingerprint.isEmpty(), why.constData());
    // A SHA-256 digest has 32 bytes: 64 hex digits and the 31 colons between them make 95
    // characters.
    QCOMPARE(m_fingerprint.size(), 95);

    m_plainPort = FreePort();
    m_tlsPort = FreePort();
    QVERIFY(m_plainPort != 0 && m_tlsPort != 0);
    QVERIFY(WriteFile(ServerPath("RyxServer.ini"), ServerIni("Port=" + QByteArray::number(m_plainPort) +
                                                             "\nTlsPort=" + QByteArray::number(m_tlsPort) + "\n")));
    m_serverProcess.setProcessChannelMode(QProcess::MergedChannels);
    m_serverProcess.start(ServerPath("RyxServer"), {"--headless"});
    // The line for the TLS port is awaited, and the one for the plain port must be there by then.
    // Swapping the order in which the server reports them would break the check below.
    QVERIFY2(WaitForOutput(m_serverProcess, m_serverOutput,
                           "Server started Listening with TLS, Port: " + QByteArray::number(m_tlsPort), WaitMs),
             m_serverOutput.constData());
    QVERIFY(m_serverOutput.contains("Server started Listening, Port: " + QByteArray::number(m_plainPort)));
    // The relay leads to the TLS port only. Rows that use the plain port connect to it directly
    // and are not recorded.
    QVERIFY(m_relay.Start(m_tlsPort));
    QVERIFY(WriteFile(ClientPath("pw"), "s3cr3t-pw\n", QFile::ReadOwner | QFile::WriteOwner));
}

void TestTls::cleanupTestCase()
{
    // The check also keeps kill from being called with process id 0, which would signal the test's
    // own group.
    if (m_serverProcess.state() != QProcess::NotRunning) {
        ::kill(pid_t(m_serverProcess.processId()), SIGTERM);
        m_serverProcess.waitForFinished(WaitMs);
    }
}

QByteArray TestTls::ServerOutput()
{
    // Takes in text that an earlier wait left in the buffer, then empties it, so no output is
    // returned twice.
    m_serverOutput += m_serverProcess.readAll();
    const QByteArray output = m_serverOutput;
    m_serverOutput.clear();
    return output;
}

Run TestTls::RunClient(const QStringList& args)
{
    QProcess client;
    // Both streams are joined, so the tests need not know on which one the client reports an
    // error.
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setWorkingDirectory(m_client.path());
    client.start(ClientPath("RyxClient"), args);
    Run run;
    // The relay lives on this thread's event loop: the wait must keep it running.
    if (!QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, WaitMs)) {
        // A client that ran out of time is killed and reported with -1 and no output.
        client.kill();
        client.waitForFinished();
        return run;
    }
    run.output = client.readAll();
    // After a crash the exit code has no meaning, so it is replaced by -1.
    run.exitCode = client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    return run;
}

void TestTls::clientRuns_data()
{
    // {relay}, {plain}, {tls}: the ports; {pin}: the certificate's fingerprint.
    QTest::addColumn<QByteArray>("ini");   // [Client] lines besides Server, UserLogin
    QTest::addColumn<QStringList>("args"); // after --console, --password-file
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said");   // in the client's output
    QTest::addColumn<QByteArray>("logged"); // in the server's output ("" for none)
    QTest::addColumn<bool>("loggedIn");     // the server saw "LOGIN"

    QTest::newRow("TLS build, the certificate as authority file")
        << QByteArray("Port={relay}\n") << QStringList{"--tls", "--tls-ca-file", "{cert}", "Tiny"} << 0
        << QByteArray("Build of Tiny succeeded") << QByteArray("anna - user authorized") << true;
    QTest::newRow("pinned fingerprint with colons")
        << QByteArray("Port={relay}\n") << QStringList{"--tls-fingerprint", "{pin}", "Tiny"} << 0
        << QByteArray("Build of Tiny succeeded") << QByteArray("anna - user authorized") << true;
    // TLS and the pin come from the settings file alone here; no option on the command line asks
    // for them. The pin must also match without colons and in lower case.
    QTest::newRow("pinned in RyxClient.ini, bare lower-case hex")
        << QByteArray("Port={relay}\nTls=1\nTlsFingerprint={barepin}\n") << QStringList{"Tiny"} << 0
        << QByteArray("Build of Tiny succeeded") << QByteArray("anna - user authorized") << true;
    QTest::newRow("wrong fingerprint: the real one is said")
        << QByteArray("Port={relay}\n") << QStringList{"--tls-fingerprint", QString(64, '0'), "Tiny"} << 4
        << QByteArray("the server's certificate has the SHA-256 fingerprint {pin}, not the pinned 00:00")
        << QByteArray() << false;
    // The text stops at the bracket, so the reason given inside it is left open.
    QTest::newRow("unknown authority") << QByteArray("Port={relay}\n") << QStringList{"--tls", "Tiny"} << 4
                                       << QByteArray("the server's certificate does not verify (") << QByteArray()
                                       << false;
    // The key file is PEM too but holds no certificate. The client has to refuse it, not go on
    // with an empty list of authorities.
    QTest::newRow("an authority file without a certificate")
        << QByteArray("Port={relay}\n") << QStringList{"--tls-ca-file", "{key}", "Tiny"} << 4
        << QByteArray("Cannot connect to 127.0.0.1:{relay}: no PEM certificate in the TLS authority file {key}")
        << QByteArray() << false;
    // This row and the next two go to the server's ports directly: the first two cross the
    // protocols, and the server has to name the failed handshake in its own output.
    QTest::newRow("plain client on the TLS port")
        << QByteArray("Port={tls}\n") << QStringList{"Tiny"} << 4 << QByteArray("Connection closed")
        << QByteArray("TLS handshake with 127.0.0.1 failed: ") << false;
    QTest::newRow("TLS client on the plain port")
        << QByteArray("Port={plain}\n") << QStringList{"--tls", "--tls-ca-file", "{cert}", "Tiny"} << 4
        << QByteArray("Cannot connect to 127.0.0.1:{plain}: ")
        << QByteArray("TLS handshake with 127.0.0.1 failed: a TLS peer on the plain port") << false;
    // A configured TLS port does not close the plain one: the login works, and the server's output
    // has to warn and name the TLS port to use.
    QTest::newRow("plain login while TLS is configured")
        << QByteArray("Port={plain}\n") << QStringList{"Tiny"} << 0 << QByteArray("Build of Tiny succeeded")
        << QByteArray("user anna logs in over the plain port from 127.0.0.1: the password travels in clear "
                      "(TLS listens on port {tls})")
        << true;
}

void TestTls::clientRuns()
{
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    QFETCH(QByteArray, logged);
    QFETCH(bool, loggedIn);
    // Takes the text by value, so the row's data stays unchanged. {barepin} turns "AB:CD" into
    // "abcd"; {pin} does not match inside it, because the brace belongs to the searched text.
    const auto expand = [&](QByteArray text) {
        return text.replace("{relay}", QByteArray::number(m_relay.serverPort()))
            .replace("{plain}", QByteArray::number(m_plainPort))
            .replace("{tls}", QByteArray::number(m_tlsPort))
            .replace("{cert}", QFile::encodeName(ServerPath("cert.pem")))
            .replace("{key}", QFile::encodeName(ServerPath("key.pem")))
            .replace("{barepin}", m_fingerprint.toLower().replace(":", ""))
            .replace("{pin}", m_fingerprint);
    };
    // Written anew for each row, so no TLS setting of the row before remains.
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"), "[Client]\nServer=127.0.0.1\nUserLogin=anna\n" + expand(ini)));
    QStringList words = {"--console", "--password-file", ClientPath("pw")};
    for (const QString& arg : std::as_const(args))
        words << QString::fromUtf8(expand(arg.toUtf8()));
    // Called only to throw away what the server said during earlier rows; otherwise an old login
    // line could satisfy or spoil the checks below.
    ServerOutput();
    m_relay.toServer.clear();
    m_relay.toClient.clear();

    const Run run = RunClient(words);
    QVERIFY2(run.exitCode == exitCode, run.output.constData());
    QVERIFY2(run.output.contains(expand(said)), run.output.constData());
    QByteArray server;
    if (!logged.isEmpty()) {
        // The server's text may arrive after the client has ended, so this is polled. Each call
        // empties the buffer, so the pieces have to be added up in `server`.
        QTRY_VERIFY2_WITH_TIMEOUT((server += ServerOutput()).contains(expand(logged)), server.constData(), WaitMs);
    } else {
        server = ServerOutput();
    }
    // Nothing is sent before the certificate passed its check.
    QVERIFY2(server.contains("user anna is logging...") == loggedIn, server.constData());
    if (ini.contains("{relay}")) {
        // What passed the wire: TLS records (0x16: handshake), never the password or a word in clear.
        // (Nothing at all when the client gave up before connecting.)
        QVERIFY(m_relay.toServer.startsWith('\x16') || (m_relay.toServer.isEmpty() && !loggedIn));
        for (const QByteArray& secret : {QByteArray("s3cr3t-pw"), QByteArray("PASSW"), QByteArray("LOGIN anna")})
            QVERIFY(!m_relay.toServer.contains(secret));
        // The answers must be unreadable too: the project's name would show up here if they
        // travelled in clear.
        QVERIFY(!m_relay.toClient.contains("Tiny"));
    }
}

void TestTls::startRefusals_data()
{
    // {p} and {t} become two free ports in startRefusals, so these rows fail because of the
    // setting they test and not because of a port in use.
    QTest::addColumn<QByteArray>("server"); // [Server] lines before the TLS files
    QTest::addColumn<QByteArray>("files");  // TlsCertificate / TlsKey lines
    QTest::addColumn<QByteArray>("reason"); // on standard error, {dir} the server's folder
    QTest::newRow("missing certificate") << QByteArray("Port={p}\nTlsPort={t}\n")
                                         << QByteArray("TlsCertificate=none.pem\nTlsKey=key.pem\n")
                                         << QByteArray(
                                                "cannot load TlsCertificate {dir}/none.pem: No such file or directory");
    QTest::newRow("the certificate as key")
        << QByteArray("Port={p}\nTlsPort={t}\n") << QByteArray("TlsCertificate=cert.pem\nTlsKey=cert.pem\n")
        << QByteArray("cannot load TlsKey {dir}/cert.pem: no unencrypted PEM private key in it");
    // The same file stands in both lines, and the expected message names TlsCertificate, not
    // TlsKey.
    QTest::newRow("the key as certificate")
        << QByteArray("Port={p}\nTlsPort={t}\n") << QByteArray("TlsCertificate=key.pem\nTlsKey=key.pem\n")
        << QByteArray("cannot load TlsCertificate {dir}/key.pem: no PEM certificate in it");
    QTest::newRow("no key named") << QByteArray("Port={p}\nTlsPort={t}\n") << QByteArray("TlsCertificate=cert.pem\n")
                                  << QByteArray("TlsPort needs TlsKey (a PEM file)");
    // Port=0 is refused only because no TlsPort stands beside it; tlsOnly covers the pair that is
    // allowed.
    QTest::newRow("Port=0 without TlsPort")
        << QByteArray("Port=0\n") << QByteArray() << QByteArray("Port=0 is not a port number from 1 to 65535");
    QTest::newRow("TlsPort=0") << QByteArray("Port={p}\nTlsPort=0\n") << QByteArray()
                               << QByteArray("TlsPort=0 is not a port number from 1 to 65535");
}

void TestTls::startRefusals()
{
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, files);
    QFETCH(QByteArray, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Copied beside the settings, as this server is started without --dir and has to find the
    // folder by itself.
    QVERIFY(CopyProgram(ServerPath("RyxServer"), dir.filePath("RyxServer")));
    for (const char* name : {"cert.pem", "key.pem"})
        QVERIFY(QFile::copy(ServerPath(name), dir.filePath(name)));
    server.replace("{p}", QByteArray::number(FreePort())).replace("{t}", QByteArray::number(FreePort()));
    QVERIFY(WriteFile(dir.filePath("RyxServer.ini"), "[Server]\n" + server + files));
    QProcess process;
    process.start(dir.filePath("RyxServer"), {"--headless"});
    // No signal is sent: the server has to end by itself, and one that kept running would fail
    // here.
    QVERIFY(process.waitForFinished(WaitMs));
    // Settings that cannot be used give 78, while a port that is taken gives 1, as tlsPortInUse
    // checks.
    QCOMPARE(process.exitCode(), 78);
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(errors.contains(reason.replace("{dir}", QFile::encodeName(dir.path()))), errors.constData());
    // This is the common beginning of the plain and the TLS message, so it rules out both
    // listeners.
    QVERIFY(!process.readAllStandardOutput().contains("Server started Listening"));
}

// Port=0 beside a TlsPort: only the TLS listener runs.
void TestTls::tlsOnly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char* name : {"cert.pem", "key.pem"})
        QVERIFY(QFile::copy(ServerPath(name), dir.filePath(name)));
    const quint16 tlsPort = FreePort();
    QVERIFY(tlsPort != 0);
    QVERIFY(
        WriteFile(dir.filePath("RyxServer.ini"), ServerIni("Port=0\nTlsPort=" + QByteArray::number(tlsPort) + "\n")));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The shared copy of the program is run with --dir, so the new folder needs only the settings
    // and the two PEM files.
    process.start(ServerPath("RyxServer"), {"--headless", "--dir", dir.path()});
    QByteArray output;
    // The result is kept and checked only after the server has been stopped, so that a failure
    // still ends the process and shows its whole output.
    const bool listening = WaitForOutput(
        process, output, "Server started Listening with TLS, Port: " + QByteArray::number(tlsPort), WaitMs);
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"),
                      "[Client]\nServer=127.0.0.1\nUserLogin=anna\nPort=" + QByteArray::number(tlsPort) + "\n"));
    Run run;
    if (listening)
        run = RunClient({"--console", "--password-file", ClientPath("pw"), "--tls-fingerprint", m_fingerprint, "Tiny"});
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(WaitMs));
    output += process.readAll();
    QVERIFY2(listening, output.constData());
    // The comma directly after "Listening" marks the plain port's message; the TLS one goes on
    // with "with TLS".
    QVERIFY2(!output.contains("Server started Listening, Port:"), output.constData());
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // Ending on SIGTERM counts as a normal end for the server.
    QCOMPARE(process.exitCode(), 0);
}

// A TLS port someone else holds: the start fails with 1, naming the port and the reason.
void TestTls::tlsPortInUse()
{
    QTcpServer holder;
    // Listens on all addresses, on a port the system picks, and stays in scope until the server
    // has given up.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char* name : {"cert.pem", "key.pem"})
        QVERIFY(QFile::copy(ServerPath(name), dir.filePath(name)));
    const QByteArray held = QByteArray::number(holder.serverPort());
    QVERIFY(WriteFile(dir.filePath("RyxServer.ini"),
                      ServerIni("Port=" + QByteArray::number(FreePort()) + "\nTlsPort=" + held + "\n")));
    QProcess process;
    process.start(ServerPath("RyxServer"), {"--headless", "--dir", dir.path()});
    QVERIFY(process.waitForFinished(WaitMs));
    QCOMPARE(process.exitCode(), 1);
    const QByteArray errors = process.readAllStandardError();
    // The reason has to appear twice: here on standard error and below in the server's messages on
    // standard output, which differ in the capital letter.
    QVERIFY2(errors.contains("cannot listen on TLS port " + held + ": Address already in use"), errors.constData());
    QVERIFY(
        process.readAllStandardOutput().contains(" - Cannot listen on TLS port " + held + ": Address already in use"));
}

// The core application it creates has the event loop that the relay needs while RunClient waits.
QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
