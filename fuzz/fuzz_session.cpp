// HandleClientMessage on random message sequences: each input is one session on an in-process
// connection (a CServerSoc on this thread, attached to the accepted end of a loopback pair whose
// other end stands for the client). Messages are drawn from the protocol's words with random
// arguments, or are random text of up to 4096 bytes. After every message what the client end
// received must be whole frames of 1 to 4096 bytes, and at the end the socket goes cleanly.

#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"
#include "server/core/serverparts.h"
#include "server/net/serversoc.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

namespace {

// Event lines are counted, not kept: a long run writes millions.
class DiscardingSink : public ryx::EventSink
{
public:
    int LineCount() const override { return 0; }
    void RemoveFirstLine() override {}
    void AppendLine(const QString&, const QString&) override {}
};

// Keeps the descriptor of the connection it accepts, untouched, for the socket to attach.
class DescriptorListener : public QTcpServer
{
public:
    qintptr descriptor = -1;

protected:
    void incomingConnection(qintptr accepted) override { descriptor = accepted; }
};

template <size_t N> void CopyText(char (&dst)[N], const char* src)
{
    ryx::CopyCut(dst, src, int(N));
}

struct World
{
    QTemporaryDir dir;
    ryx::ServerParts parts;
    DiscardingSink sink;
    DescriptorListener listener;

    World()
    {
        using namespace ryx;
        if (!dir.isValid() || !listener.listen(QHostAddress::LocalHost, 0))
            std::abort();
        const int version[4] = {1, 0, 0, 11};
        std::copy(version, version + 4, parts.context.version);
        parts.context.SetProgramFolder(dir.path());
        // A small client file: a download has a few chunks.
        QFile client(parts.context.clientProgramPath);
        if (!client.open(QIODevice::WriteOnly) || client.write(QByteArray(700, 'c')) != 700)
            std::abort();
        client.close();
        EventLog::Instance().SetSink(&sink);

        ServerConfig& config = parts.config;
        std::lock_guard lock(config.Lock());
        config.ClientBuild = 7;
        CopyText(config.ClientUrl, "http://example.invalid/ryx");
        // Projects without commands: a build runs no process and ends at once.
        const char* names[] = {"Alpha", "Beta"};
        for (int i = 0; i < 2; ++i) {
            ProjectInfo project;
            project.Id = 10 + i;
            CopyText(project.Name, names[i]);
            config.Projects.push_back(project);
        }
        // Plain passwords, as from an older file: a check costs nothing.
        const char* logins[] = {"anna", "bob"};
        for (int i = 0; i < 2; ++i) {
            UserInfo user;
            user.Id = 100 + i;
            CopyText(user.Login, logins[i]);
            CopyText(user.Name, logins[i]);
            user.Password = QByteArray(logins[i]) + "pw";
            config.Users.push_back(user);
        }
        config.Rights.push_back({100, 10, 1});
        config.Rights.push_back({101, 11, 1});
    }
};

World* g_world = nullptr;

// Every "PASSW" costs a full Argon2id check, also for a login nobody has (so that a refusal
// takes as long either way): one per session, or the run spends its time hashing.
constexpr int kMaxPasswords = 1;

std::string NextMessage(FuzzedDataProvider& input, int& passwords)
{
    static const char* const words[] = {"LOGIN ",    "PASSW ",   "RYXPING", "CHKUPDT",    "BUILD ",
                                        "GETCLIENT", "UPDREADY", "UPDP-OK", "GETCLIENTW", "UPDWACK "};
    static const char* const arguments[] = {"anna", "bob", "annapw", "bobpw", "Alpha", "Beta", "nobody", "", "700"};
    constexpr int wordCount = int(std::size(words));
    const int kind = input.ConsumeIntegralInRange<int>(0, wordCount + 1);
    if (kind == 1 && ++passwords > kMaxPasswords)
        return "RYXPING";
    if (kind < wordCount) {
        std::string text = words[kind];
        if (text.back() == ' ')
            text += input.ConsumeBool()
                        ? std::string(arguments[input.ConsumeIntegralInRange<int>(0, int(std::size(arguments)) - 1)])
                        : input.ConsumeRandomLengthString(64);
        return text;
    }
    return input.ConsumeRandomLengthString(ryx::CConnectSoc::MaxBody);
}

// Takes the whole frames off `buffer`; aborts on one of no body or over 4096 bytes.
void CheckFrames(QByteArray& buffer)
{
    while (buffer.size() >= 4) {
        const qint32 length = qFromBigEndian<qint32>(buffer.constData());
        if (length < 1 || length > ryx::CConnectSoc::MaxBody)
            std::abort();
        if (buffer.size() < 4 + length)
            return;
        buffer.remove(0, 4 + length);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    g_world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    World& world = *g_world;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, world.listener.serverPort());
    if (!client.waitForConnected(5000) || !world.listener.waitForNewConnection(5000) || world.listener.descriptor < 0)
        std::abort();
    ryx::ConnectionIdentity identity;
    QByteArray received;
    {
        ryx::CServerSoc soc(identity, world.parts);
        if (!soc.AttachDescriptor(world.listener.descriptor))
            std::abort();
        world.listener.descriptor = -1;
        int passwords = 0;
        for (int count = 0; count < 64 && input.remaining_bytes() > 0; ++count) {
            const std::string text = NextMessage(input, passwords);
            soc.HandleClientMessage(text.c_str());
            QCoreApplication::processEvents();
            received += client.readAll();
            CheckFrames(received);
        }
    }
    // The builds that still run are detached; their ends reach nobody.
    QCoreApplication::processEvents();
    received += client.readAll();
    CheckFrames(received);
    return 0;
}
