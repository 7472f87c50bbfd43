// The front-end binding of the client: event lines to the front end's list (and the log file
// while WriteLog is set), operator notices to ClientUi on the interface thread, and nothing
// left bound once the front end has gone.
#include "clienttestsupport.h"
#include "support/files.h"

#include "client/core/clientconfig.h"
#include "client/core/clientstartup.h"
#include "common/util/eventlog.h"
#include "common/util/notice.h"
#include "common/util/utils.h"
#include "common/util/versioninfo.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using namespace ryx;
using namespace ryx::test;

class TestClientStartup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void eventLinesReachTheFrontEnd_data();
    void eventLinesReachTheFrontEnd();
    void noticeOnTheInterfaceThreadIsShownAtOnce();
    void noticeFromAConnectionThreadIsShownOnTheInterfaceThread();
    void noticesAfterTheEndAreEventLines();
    void noticeStillQueuedAtTheEndIsDropped();
    void folderOption_data();
    void folderOption();
    void folderHoldsSettingsAndLog();

private:
    // Raises `text` as a notice on a thread of its own and waits for that thread to end.
    static void NoticeFromThread(const QString& text);

    std::unique_ptr<QTemporaryDir> m_dir;
    ClientConfig m_config;
    RecordingUi m_ui;
};

void TestClientStartup::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_config = ClientConfig();
    CopyCut(m_config.ProgramFolder, QFile::encodeName(m_dir->path() + "/").constData(), sizeof m_config.ProgramFolder);
    m_ui = RecordingUi();
}

void TestClientStartup::cleanup()
{
    QCOMPARE(GetOperatorNotice(), nullptr);
    QCOMPARE(EventLog::Instance().Sink(), nullptr);
}

void TestClientStartup::NoticeFromThread(const QString& text)
{
    std::unique_ptr<QThread> thread(QThread::create([text] { ShowNotice(text); }));
    thread->start();
    QVERIFY(thread->wait(30000));
}

void TestClientStartup::eventLinesReachTheFrontEnd_data()
{
    QTest::addColumn<int>("writeLog");
    QTest::newRow("WriteLog=1 writes the file too") << 1;
    QTest::newRow("WriteLog=0 keeps the list only") << 0;
}

void TestClientStartup::eventLinesReachTheFrontEnd()
{
    QFETCH(int, writeLog);
    RecordingSink list;
    m_config.WriteLog = writeLog;
    {
        ClientFrontEnd frontEnd(m_config, m_ui, list);
        QCOMPARE(EventLog::Instance().Sink(), &list);
        AddEvent(QStringLiteral("Connecting to server..."), true);
    }
    QCOMPARE(list.lines, QStringList{"Connecting to server..."});
    // The end closed the file, so its text is complete.
    QFile file(m_dir->path() + "/RyxServer.log");
    QCOMPARE(file.exists(), writeLog != 0);
    if (writeLog) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("Connecting to server..."));
    }
}

void TestClientStartup::noticeOnTheInterfaceThreadIsShownAtOnce()
{
    RecordingSink list;
    ClientFrontEnd frontEnd(m_config, m_ui, list);
    QCOMPARE(GetOperatorNotice(), &frontEnd);
    ShowNotice(QStringLiteral("Socket Error. Unable to read data."));
    QCOMPARE(m_ui.notices, QStringList{"Socket Error. Unable to read data."});
    QCOMPARE(m_ui.noticeThreads.first(), QThread::currentThread());
    // One rule per front end: the notice is not an event line as well, and not a plain box.
    QVERIFY(list.lines.isEmpty());
    QVERIFY(m_ui.messages.isEmpty());
}

void TestClientStartup::noticeFromAConnectionThreadIsShownOnTheInterfaceThread()
{
    RecordingSink list;
    ClientFrontEnd frontEnd(m_config, m_ui, list);
    NoticeFromThread(QStringLiteral("Server Socket failed to send: 32"));
    // The raising thread has ended without waiting; the notice arrives with the event loop.
    QTRY_COMPARE(m_ui.notices, QStringList{"Server Socket failed to send: 32"});
    QCOMPARE(m_ui.noticeThreads.first(), QThread::currentThread());
    QVERIFY(list.lines.isEmpty());
}

void TestClientStartup::noticesAfterTheEndAreEventLines()
{
    {
        RecordingSink list;
        ClientFrontEnd frontEnd(m_config, m_ui, list);
    }
    ScopedSink after;
    ShowNotice(QStringLiteral("GetValuePosition - Empty szKey in m_arValues !"));
    QCOMPARE(after.lines, QStringList{"GetValuePosition - Empty szKey in m_arValues !"});
    QVERIFY(m_ui.notices.isEmpty());
}

void TestClientStartup::noticeStillQueuedAtTheEndIsDropped()
{
    {
        RecordingSink list;
        ClientFrontEnd frontEnd(m_config, m_ui, list);
        NoticeFromThread(QStringLiteral("late"));
        QVERIFY(m_ui.notices.isEmpty());
    }
    // Had the queued call outlived the front end, it would run here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(m_ui.notices.isEmpty());
}

void TestClientStartup::folderOption_data()
{
    // "{dir}" is the test's folder; the other arguments must come out untouched and in order.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("rest");
    QTest::addColumn<QString>("error");
    QTest::newRow("absent") << QStringList{"--console", "-A"} << true << QString() << QStringList{"--console", "-A"}
                            << QString();
    QTest::newRow("--dir FOLDER") << QStringList{"--console", "--dir", "{dir}", "Hello"} << true << "{dir}"
                                  << QStringList{"--console", "Hello"} << QString();
    QTest::newRow("--dir=FOLDER, the last counts")
        << QStringList{"--dir=/", "--list", "--dir={dir}"} << true << "{dir}" << QStringList{"--list"} << QString();
    QTest::newRow("no value") << QStringList{"--console", "--dir"} << false << QString() << QStringList{}
                              << "--dir takes a folder";
    QTest::newRow("an option for a value")
        << QStringList{"--dir", "--list"} << false << QString() << QStringList{} << "--dir takes a folder";
    QTest::newRow("not a folder") << QStringList{"--dir", "{dir}/none"} << false << QString() << QStringList{}
                                  << "--dir {dir}/none is not a folder";
}

void TestClientStartup::folderOption()
{
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    QFETCH(QString, folder);
    QFETCH(QStringList, rest);
    QFETCH(QString, error);
    const QString dir = m_dir->path();
    args.replaceInStrings(QStringLiteral("{dir}"), dir);
    QString got;
    QString why;
    QCOMPARE(TakeFolderOption(args, &got, &why), ok);
    QCOMPARE(why, QString(error).replace(QStringLiteral("{dir}"), dir));
    if (ok) {
        QCOMPARE(got, QString(folder).replace(QStringLiteral("{dir}"), dir));
        QCOMPARE(args, rest);
    }
}

void TestClientStartup::folderHoldsSettingsAndLog()
{
    QVERIFY(WriteFile(m_dir->filePath("RyxClient.ini"), "[Client]\nServer=build.example\nWriteLog=1\n"));
    ClientStartup startup;
    startup.UseFolder(m_dir->path());
    startup.LoadConfig({});
    ClientConfig& config = startup.Config();
    QCOMPARE(QByteArray(config.Server), QByteArray("build.example"));
    QCOMPARE(QString::fromUtf8(config.DataFolder), m_dir->path() + "/");
    // The self-update still swaps the program where it is.
    QCOMPARE(QString::fromUtf8(config.ProgramFolder), ProgramFolder());
    RecordingSink list;
    {
        ClientFrontEnd frontEnd(config, m_ui, list);
        AddEvent(QStringLiteral("into the named folder"), true);
    }
    QFile log(m_dir->filePath("RyxServer.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("into the named folder"));
}

QTEST_GUILESS_MAIN(TestClientStartup)
#include "tst_clientstartup.moc"
