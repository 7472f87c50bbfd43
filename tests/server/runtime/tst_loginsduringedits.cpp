// Logins and builds on several connections while the preferences sheet's edits are copied back
// again and again. The sheet's copy-back swaps the projects, the users and the rights under the
// server lock; a login that reads them without it sees a greeting of one configuration and a
// project list of another (and ThreadSanitizer sees the race).

#include "support/cheapverifier.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/recorders.h"

#include "common/util/utils.h"
#include "server/config/configedits.h"
#include "server/runtime/serverruntime.h"

#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

using namespace ryx;
using namespace ryx::test;

namespace {

constexpr int kConnections = 4;
constexpr int kRounds = 100;
constexpr int kUserId = 1;

// One of the two configurations the edits switch between. Both hold the projects Own-1 to
// Own-4 (one per connection, built every round) with the same ids; the rest, the user's full
// name and the rights differ, so a project list tells which configuration it was taken from.
struct Side
{
    QByteArray fullName;
    std::vector<ProjectInfo> projects;
    std::vector<RightInfo> rights;
    QByteArrayList loginReplies; // what a login sees of this side, "WPASS !" to "EPRJLIST"
};

Side MakeSide(const QByteArray& word, int firstId)
{
    Side side;
    side.fullName = "Anna " + word;
    side.loginReplies = {"WPASS !", "LOG Hello, " + side.fullName, "SRVVER  1.00.00.11", "PRJLIST"};
    auto add = [&side](int id, const QByteArray& name) {
        ProjectInfo project;
        project.Id = id;
        CopyCut(project.Name, name.constData(), int(sizeof project.Name));
        side.projects.push_back(project);
        side.rights.push_back({kUserId, id, 1});
        side.loginReplies << "PRJNAME " + name;
    };
    for (int i = 1; i <= kConnections; ++i)
        add(i, "Own-" + QByteArray::number(i));
    for (int i = 1; i <= 12; ++i)
        add(firstId + i, word + "-" + QByteArray::number(i));
    side.loginReplies << "EPRJLIST";
    return side;
}

void SetLive(ServerConfig& config, const Side& side)
{
    std::lock_guard lock(config.Lock());
    config.Clear();
    config.Projects = side.projects;
    config.Rights = side.rights;
    UserInfo user;
    user.Id = kUserId;
    CopyCut(user.Login, "anna", int(sizeof user.Login));
    CopyCut(user.Name, side.fullName.constData(), int(sizeof user.Name));
    user.Password = CheapVerifier("secret");
    config.Users.push_back(user);
}

bool AnyBusy(CServerRuntime& runtime)
{
    std::lock_guard lock(runtime.Lock());
    for (const ProjectInfo& project : runtime.Config().Projects)
        if (project.Busy != 0)
            return true;
    return false;
}

QString Lines(const QByteArrayList& lines)
{
    return QString::fromLatin1(lines.join(" | "));
}

} // namespace

class TestLoginsDuringEdits : public QObject
{
    Q_OBJECT

private slots:
    void loginsAndBuildsSeeOneConfiguration();
};

void TestLoginsDuringEdits::loginsAndBuildsSeeOneConfiguration()
{
    const std::array<Side, 2> sides = {MakeSide("First", 100), MakeSide("Second", 200)};
    QVERIFY(!sides[0].projects.empty() && !sides[1].projects.empty());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RecordingSink sink;
    RecordingNotice notice;
    CServerRuntime runtime;
    const int version[4] = {1, 0, 0, 11};
    runtime.SetVersion(version);
    runtime.SetProgramFolder(dir.path());
    runtime.SetSettingsPath(dir.filePath(QStringLiteral("RyxServer.ini")));
    runtime.SetEventSink(&sink);
    runtime.SetNotice(&notice);
    QVERIFY(runtime.Load().Ok());
    SetLive(runtime.Config(), sides[0]);
    bool listening = false;
    // Another test may take a free port before we listen on it: then another one.
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        {
            std::lock_guard lock(runtime.Lock());
            runtime.Config().Port = FreePort();
        }
        listening = runtime.Listen().Ok();
    }
    QVERIFY(listening);

    // The sheet's OK, over and over, switching between the two sides.
    std::atomic<bool> stop = false;
    std::atomic<int> applied = 0;
    std::thread editor([&] {
        for (int n = 1; !stop; ++n) {
            const Side& side = sides[size_t(n % 2)];
            ConfigEdits edits(runtime.Config(), runtime.Lock());
            edits.OpenProjects() = side.projects;
            std::vector<UserEdit>& users = edits.OpenUsers();
            if (!users.empty())
                CopyCut(users[0].User.Name, side.fullName.constData(), int(sizeof users[0].User.Name));
            edits.Rights() = side.rights;
            if (edits.Apply().Applied)
                ++applied;
        }
    });
    struct Joiner
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop = true;
            thread.join();
        }
    } joiner{stop, editor};
    QTRY_VERIFY_WITH_TIMEOUT(applied > 0, FramedClient::WaitMs);
    const int appliedBefore = applied;

    std::array<std::unique_ptr<FramedClient>, kConnections> clients;
    for (auto& client : clients) {
        client = std::make_unique<FramedClient>();
        QVERIFY(client->Connect(runtime.ListeningPort()));
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kConnections; ++i) {
            clients[size_t(i)]->Send("LOGIN anna");
            clients[size_t(i)]->Send("PASSW secret");
            clients[size_t(i)]->Send("BUILD Own-" + QByteArray::number(i + 1));
        }
        for (int i = 0; i < kConnections; ++i) {
            const QByteArrayList replies = clients[size_t(i)]->Until("BUILDEND");
            const QByteArrayList built = {"BUILDSTART Own-" + QByteArray::number(i + 1), "GETVSSOK", "BUILDEND"};
            const qsizetype loginSize = replies.size() - built.size();
            const QByteArrayList login = replies.mid(0, loginSize);
            const int side = login == sides[0].loginReplies ? 0 : login == sides[1].loginReplies ? 1 : -1;
            QVERIFY2(side >= 0, qPrintable(QStringLiteral("round %1, connection %2: a login saw a half-applied "
                                                          "configuration: %3")
                                               .arg(round)
                                               .arg(i)
                                               .arg(Lines(login))));
            QVERIFY2(replies.mid(loginSize) == built,
                     qPrintable(QStringLiteral("round %1, connection %2: %3").arg(round).arg(i).arg(Lines(replies))));
        }
        // A build clears its busy flag after "BUILDEND"; the next round builds the same projects.
        QTRY_VERIFY_WITH_TIMEOUT(!AnyBusy(runtime), FramedClient::WaitMs);
    }
    QVERIFY2(applied > appliedBefore, "the edits were not applied while the logins ran");
    QCOMPARE(notice.Texts(), QStringList());
}

QTEST_GUILESS_MAIN(TestLoginsDuringEdits)
#include "tst_loginsduringedits.moc"
