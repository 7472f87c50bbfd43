#pragma once
// Real parts for the source and build tests: a stand-in SourceSafe installation (the built ss in
// a folder of its own, a database beside it, registry.ini pointing at both), an event recorder and
// a loopback connection whose far end collects the frames it receives.

#include "common/net/connectsoc.h"
#include "common/settings/settingsstore.h"
#include "common/util/eventlog.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

namespace ryxtest {

inline bool WriteFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

inline QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class EventRecorder : public ryx::EventSink
{
public:
    EventRecorder() { ryx::EventLog::Instance().SetSink(this); }
    ~EventRecorder() override { ryx::EventLog::Instance().SetSink(nullptr); }
    int LineCount() const override { return int(lines.size()); }
    void RemoveFirstLine() override { lines.removeFirst(); }
    void AppendLine(const QString&, const QString& text) override { lines << text; }
    QStringList lines;
};

// tmp/vss/ss (a copy of the built stand-in), tmp/vss/db (its default database, with users.txt),
// tmp/second (a database registered as "Second") and tmp/registry.ini.
class SourceSafeFixture
{
public:
    bool Create()
    {
        if (!dir.isValid())
            return false;
        const QString ss = dir.filePath("vss/ss");
        QDir().mkpath(dir.filePath("vss"));
        if (!QFile::copy(QStringLiteral(RYX_SS_PATH), ss))
            return false;
        QFile::setPermissions(ss, QFile::permissions(ss) | QFileDevice::ExeOwner);
        return WriteFile(dir.filePath("vss/db/users.txt"), "builder:secret\nquoter:p w\"x\n") &&
               WriteFile(dir.filePath("vss/db/data/Dev/App/hello.c"), "int main(void) { return 0; }\n") &&
               WriteFile(dir.filePath("vss/db/data/Dev/App/inc/hello.h"), "#pragma once\n") &&
               WriteFile(dir.filePath("vss/db/data/My Proj/readme.txt"), "blanks\n") &&
               WriteFile(dir.filePath("second/data/Other/other.txt"), "second database\n") &&
               WriteRegistry(dir.filePath("vss/ssscc.dll"));
    }

    // Points SCCServerPath at `sccPath` (empty: no value at all).
    bool WriteRegistry(const QString& sccPath)
    {
        QByteArray text;
        if (!sccPath.isNull())
            text += "[Software\\Microsoft\\SourceSafe]\nSCCServerPath=" + QFile::encodeName(sccPath) + "\n";
        text +=
            "[Software\\Microsoft\\SourceSafe\\Databases]\nSecond=" + QFile::encodeName(dir.filePath("second")) + "\n";
        ryx::SettingsStore::SetRegistryFile(dir.filePath("registry.ini"));
        return WriteFile(dir.filePath("registry.ini"), text);
    }

    QString Path(const QString& relative) const { return dir.filePath(relative); }

    QTemporaryDir dir;
};

// A server-side CConnectSoc on this thread and the frames its peer receives.
class LoopbackConnection : public QTcpServer
{
public:
    bool Open()
    {
        if (!listen(QHostAddress::LocalHost, 0))
            return false;
        peer.connectToHost(QHostAddress::LocalHost, serverPort());
        QObject::connect(&peer, &QTcpSocket::readyRead, [this] { Read(); });
        return QTest::qWaitFor([this] { return soc != nullptr && peer.state() == QAbstractSocket::ConnectedState; },
                               10000);
    }

    // Waits until at least `count` frames have arrived.
    bool WaitFor(int count)
    {
        return QTest::qWaitFor([this, count] { return frames.size() >= count; }, 30000);
    }

    std::unique_ptr<ryx::CConnectSoc> soc;
    QTcpSocket peer;
    QStringList frames;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        soc = std::make_unique<ryx::CConnectSoc>();
        soc->AttachDescriptor(descriptor);
    }

private:
    void Read()
    {
        m_buffer += peer.readAll();
        while (m_buffer.size() >= 4) {
            const qint32 length = qFromBigEndian<qint32>(m_buffer.constData());
            if (m_buffer.size() < 4 + length)
                break;
            frames << QString::fromLocal8Bit(m_buffer.mid(4, length));
            m_buffer.remove(0, 4 + length);
        }
    }
    QByteArray m_buffer;
};

} // namespace ryxtest
