// FreePort's reservation: a port handed to one test is refused to every other test process
// (and to this one) while its holder lives, and comes free when the holder ends.
#include "support/processes.h"

#include <QHostAddress>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTest>

#include <cstdlib>
#include <cstring>

using namespace ryx::test;

class TestFreePort : public QObject
{
    Q_OBJECT

private slots:
    void portsAreDistinctAndFree();
    void anotherProcessCannotReserveOurPort();
    void anEndedHolderLetsGo();

private:
    // Runs this program as a second test process that tries to reserve `port`.
    static int ReserveInChild(quint16 port);
};

int TestFreePort::ReserveInChild(quint16 port)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--reserve"), QString::number(port)});
    if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

void TestFreePort::portsAreDistinctAndFree()
{
    QSet<quint16> ports;
    for (int i = 0; i < 40; ++i) {
        const quint16 port = FreePort();
        QVERIFY(port != 0);
        QVERIFY2(!ports.contains(port), qPrintable(QString::number(port)));
        ports.insert(port);
        QTcpServer server;
        QVERIFY2(server.listen(QHostAddress::Any, port), qPrintable(server.errorString()));
    }
}

void TestFreePort::anotherProcessCannotReserveOurPort()
{
    const quint16 port = FreePort();
    QVERIFY(port != 0);
    QVERIFY(!ReservePort(port)); // not twice in one process either
    QCOMPARE(ReserveInChild(port), 1);
}

void TestFreePort::anEndedHolderLetsGo()
{
    // A port nobody holds, reserved by a child that then ends; another test running now may
    // hold the port drawn, so a refusal draws again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        const int code = ReserveInChild(port);
        QVERIFY(code == 0 || code == 1);
        if (code == 0) {
            QVERIFY(ReservePort(port));
            return;
        }
    }
    QFAIL("no port could be reserved by a child");
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--reserve") == 0)
        return ReservePort(quint16(std::atoi(argv[2]))) ? 0 : 1;
    QCoreApplication app(argc, argv);
    TestFreePort test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_freeport.moc"
