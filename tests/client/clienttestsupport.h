#pragma once
// Fixtures of the client tests: a front end that records what the core asks of it, and a core
// set up against a one-connection framed server on loopback.

#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "client/core/clientui.h"
#include "client/core/clientversion.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"
#include "support/frames.h"
#include "support/recorders.h"

#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

namespace ryx::test {

struct ShownMessage
{
    QString text;
    QString title;
    ClientUi::Icon icon;
};

class RecordingUi : public ClientUi
{
public:
    void ShowMessage(const QString& text, const QString& title, Icon icon) override
    {
        messages.append({text, title, icon});
    }
    bool AskLogin(const QString& note, QString& login, QString& password) override
    {
        loginNotes.append(note);
        if (whileAskingLogin)
            whileAskingLogin(); // as a modal dialog would, with the event loop running
        if (!loginAnswer)
            return false;
        login = loginAnswer->first;
        password = loginAnswer->second;
        return true;
    }
    void ProjectsChanged(const QStringList& list, int selected) override
    {
        ++projectNotices;
        projects = list;
        selectedProject = selected;
    }
    void OpenAddress(const QString& address) override { addresses.append(address); }
    int projectNotices = 0; // ProjectsChanged calls
    void EndProgram(int exitCode) override { endCodes.append(exitCode); }
    void BuildEnded(RunOutcome outcome, const QString& stop) override
    {
        buildStops.append(stop);
        ClientUi::BuildEnded(outcome, stop);
    }
    void RunStopped(RunOutcome outcome, const QString& detail) override
    {
        stops.append(outcome);
        stopDetails.append(detail);
    }
    void ShowNotice(const QString& text) override
    {
        notices.append(text);
        noticeThreads.append(QThread::currentThread());
    }

    void DownloadProgress(qint64 bytes, qint64 total, qint64 elapsedMs, bool ended) override
    {
        progress.append({bytes, total, elapsedMs, ended});
    }

    QStringList MessageTexts() const
    {
        QStringList texts;
        for (const ShownMessage& m : messages)
            texts << m.text;
        return texts;
    }

    struct Progress
    {
        qint64 bytes, total, elapsedMs;
        bool ended;
    };
    QList<Progress> progress;
    QList<ShownMessage> messages;
    QStringList loginNotes;
    std::function<void()> whileAskingLogin;
    std::optional<std::pair<QString, QString>> loginAnswer; // empty: Cancel
    QStringList projects;
    int selectedProject = -1;
    QStringList addresses;
    QList<int> endCodes;
    QStringList buildStops; // how each ended build was ended early ("" when it was not)
    QList<RunOutcome> stops;
    QStringList stopDetails;
    QStringList notices;
    QList<QThread*> noticeThreads;
};

// Settings of a client whose program folder (and settings file) is `folder` (with its "/"),
// logging in as anna/secret.
inline ClientConfig TestConfig(const QString& folder)
{
    ClientConfig config;
    const QByteArray path = QFile::encodeName(folder);
    CopyCut(config.ProgramFolder, path.constData(), sizeof config.ProgramFolder);
    CopyCut(config.SettingsFile, (path + "RyxClient.ini").constData(), sizeof config.SettingsFile);
    CopyCut(config.UserLogin, "anna", sizeof config.UserLogin);
    CopyCut(config.UserPassword, "secret", sizeof config.UserPassword);
    return config;
}

// A core of build 10 whose program folder and settings file lie in a fresh temporary folder,
// logging in as anna/secret, with a recording front end, event list and loopback server.
// Event lines meant for the file go to RyxServer.log in that folder.
class CoreFixture : public QObject
{
protected:
    QString Folder() const { return m_dir->path() + "/"; }

    void SetUp()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_config = TestConfig(Folder());
        m_version = ClientVersion();
        EventLog::Instance().CloseLogFile();
        EventLog::Instance().SetProgramFolder(m_dir->path());
        EventLog::Instance().SetWriteLogProvider([] { return true; });
        m_ui = std::make_unique<RecordingUi>();
        m_sink = std::make_unique<ScopedSink>();
        m_server = std::make_unique<FrameServer>();
    }

    void TearDown()
    {
        m_core.reset();
        m_server.reset();
        m_sink.reset();
        EventLog::Instance().CloseLogFile();
    }

    void StartCore() { m_core = std::make_unique<CClientCore>(m_config, m_version, *m_ui); }

    // Connects the core to the loopback server and takes its "LOGIN".
    void Connect()
    {
        CopyCut(m_config.Server, "127.0.0.1", sizeof m_config.Server);
        m_config.Port = m_server->Port();
        if (!m_core)
            StartCore();
        QVERIFY(m_core->OnConnectServer());
        QTRY_VERIFY(!m_server->received.isEmpty());
        QCOMPARE(m_server->received.takeFirst(), QByteArray("LOGIN anna"));
        QVERIFY(m_core->IsConnected());
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    ClientConfig m_config;
    ClientVersion m_version;
    std::unique_ptr<RecordingUi> m_ui;
    std::unique_ptr<ScopedSink> m_sink;
    std::unique_ptr<FrameServer> m_server;
    std::unique_ptr<CClientCore> m_core;
};

} // namespace ryx::test
