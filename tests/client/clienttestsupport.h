#pragma once
// Fixtures of the client tests: a front end that records what the core asks of it, an event
// sink that records lines, and a one-connection framed server on loopback.

#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "client/core/clientui.h"
#include "client/core/clientversion.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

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
        if (!loginAnswer)
            return false;
        login = loginAnswer->first;
        password = loginAnswer->second;
        return true;
    }
    void ProjectsChanged(const QStringList& list, int selected) override
    {
        projects = list;
        selectedProject = selected;
    }
    void OpenAddress(const QString& address) override { addresses.append(address); }
    void EndProgram(int exitCode) override { endCodes.append(exitCode); }
    void RunStopped(RunOutcome outcome) override { stops.append(outcome); }

    QStringList MessageTexts() const
    {
        QStringList texts;
        for (const ShownMessage& m : messages)
            texts << m.text;
        return texts;
    }

    QList<ShownMessage> messages;
    QStringList loginNotes;
    std::optional<std::pair<QString, QString>> loginAnswer; // empty: Cancel
    QStringList projects;
    int selectedProject = -1;
    QStringList addresses;
    QList<int> endCodes;
    QList<RunOutcome> stops;
};

// Registers itself as the event list for its lifetime.
class RecordingSink : public EventSink
{
public:
    RecordingSink() { EventLog::Instance().SetSink(this); }
    ~RecordingSink() override { EventLog::Instance().SetSink(nullptr); }
    int LineCount() const override { return int(lines.size()); }
    void RemoveFirstLine() override { lines.removeFirst(); }
    void AppendLine(const QString&, const QString& text) override { lines.append(text); }
    QStringList lines;
};

// Accepts one client and speaks the framing of the protocol with it.
class FrameServer : public QObject
{
public:
    FrameServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            peer = server.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, this, [this] { ReadFrames(); });
            connect(peer, &QTcpSocket::disconnected, this, [this] { peerClosed = true; });
        });
    }
    quint16 Port() const { return server.serverPort(); }
    bool HasPeer() const { return peer != nullptr; }

    void Send(const QByteArray& text)
    {
        QByteArray frame(4, '\0');
        qToBigEndian<quint32>(quint32(text.size()), frame.data());
        peer->write(frame + text);
        peer->flush();
    }

    QList<QByteArray> received;
    bool peerClosed = false;

private:
    void ReadFrames()
    {
        buffer += peer->readAll();
        while (buffer.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(buffer.constData());
            if (buffer.size() < qsizetype(4 + length))
                break;
            received.append(buffer.mid(4, length));
            buffer.remove(0, 4 + length);
        }
    }

    QTcpServer server;
    QTcpSocket* peer = nullptr;
    QByteArray buffer;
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
        m_sink = std::make_unique<RecordingSink>();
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
    std::unique_ptr<RecordingSink> m_sink;
    std::unique_ptr<FrameServer> m_server;
    std::unique_ptr<CClientCore> m_core;
};

} // namespace ryx::test
