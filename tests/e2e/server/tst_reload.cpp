// The real RyxServer --headless with its settings file edited while it runs: SIGHUP reloads it,
// a file that cannot be used is refused, a key of the next start is named, and an edit made
// during a build survives the stop that saves the build.

#include "support/cheapverifier.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/serverprocess.h"

#include <QRegularExpression>
#include <QtTest>

#include <csignal>

using namespace ryx::test;

namespace {

const QByteArray Password = "anna pw";

// The project Post writes its post-build word into post.txt; Gated waits at a FIFO until let go.
QByteArray Settings(const ServerProcess& s)
{
    const QByteArray work = QFile::encodeName(s.Path("work"));
    return "[Projects]\n; what the team builds\n"
           "Id 1=10\nName 1=Post\nOutPath 1=" +
           work + "\nPostProcessCmd 1=sh -c \"echo old > post.txt\"\n" + "Id 2=20\nName 2=Gated\nOutPath 2=" + work +
           "\nCompileCmd 2=sh -c \"read line < " + QFile::encodeName(s.Path("gate.fifo")) + "\"\n" +
           "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=" + CheapVerifier(Password) +
           "\nName 1=Anna\n[Rights]\n100-10=1\n100-20=1\n";
}

} // namespace

class TestReload : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void reloadAppliesEditedCommand();
    void refusedReloadKeepsSettings();
    void keyOfTheNextStartIsSaid();
    void editDuringBuildSurvivesTheStop();

private:
    // Replaces `from` by `to` in the settings file, as an editor would.
    void Edit(const QByteArray& from, const QByteArray& to)
    {
        QByteArray text = ReadFile(m_server->SettingsPath());
        QVERIFY2(text.contains(from), text.constData());
        QVERIFY(WriteFile(m_server->SettingsPath(), text.replace(from, to)));
    }
    void Reload() { QCOMPARE(::kill(m_server->Pid(), SIGHUP), 0); }
    // Builds Post and gives the word its command wrote.
    QByteArray BuildPost()
    {
        FramedClient client;
        if (!client.LogIn(m_server->Port(), "anna", Password))
            return "no login";
        QFile::remove(m_server->Path("work/post.txt"));
        client.Send("BUILD Post");
        if (!client.Until("BUILDEND").endsWith("BUILDEND"))
            return "no BUILDEND";
        return ReadFile(m_server->Path("work/post.txt")).trimmed();
    }

    std::unique_ptr<ServerProcess> m_server;
};

void TestReload::init()
{
    m_server = std::make_unique<ServerProcess>(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(m_server->Ready());
    QVERIFY(QDir().mkpath(m_server->Path("work")));
    QVERIFY(Gate(m_server->Path("gate.fifo")).Make());
    QVERIFY(m_server->WriteSettings(Settings(*m_server)));
    QVERIFY2(m_server->Start(), m_server->Output().constData());
}

void TestReload::cleanup()
{
    if (m_server && m_server->Running())
        m_server->Kill();
    m_server.reset();
}

void TestReload::reloadAppliesEditedCommand()
{
    QCOMPARE(BuildPost(), QByteArray("old"));
    Edit("echo old", "echo new");
    Edit("Name 1=Anna\n", "Name 1=Anna\nId 2=101\nLogin 2=bob\nPassword 2=" + CheapVerifier("bob pw") + "\n");
    Reload();
    QVERIFY2(m_server->WaitForOutput("Settings reloaded: 1 project changed, 1 user added"),
             m_server->Output().constData());
    QCOMPARE(BuildPost(), QByteArray("new"));
    FramedClient bob;
    QVERIFY(bob.LogIn(m_server->Port(), "bob", "bob pw"));

    // The stop saves the build onto the file as edited.
    QVERIFY(m_server->Stop());
    const QByteArray saved = ReadFile(m_server->SettingsPath());
    QVERIFY2(saved.contains("echo new") && saved.contains("Login 2=bob") && saved.contains("LastBuildTime 1="),
             saved.constData());
    QVERIFY(saved.contains("; what the team builds\n"));
}

void TestReload::refusedReloadKeepsSettings()
{
    Edit("echo old", "echo new");
    Edit("[Rights]\n", "[Rights]\nhalf an edit\n");
    Reload();
    QVERIFY2(m_server->WaitForOutput("Settings not reloaded, the running ones stay: cannot read the settings file " +
                                     QFile::encodeName(m_server->SettingsPath()) + ": line "),
             m_server->Output().constData());
    QCOMPARE(BuildPost(), QByteArray("old"));

    // The build's record is not written over the file that cannot be used: the save fails.
    const QByteArray broken = ReadFile(m_server->SettingsPath());
    QVERIFY(m_server->Stop(1));
    QCOMPARE(ReadFile(m_server->SettingsPath()), broken);
    QVERIFY(m_server->Output().contains("The settings file changed since it was read and is not written"));
}

void TestReload::keyOfTheNextStartIsSaid()
{
    const QByteArray port = "Port=" + QByteArray::number(m_server->Port()) + "\n";
    Edit(port, "Port=1\nClientBuild=9\n");
    Reload();
    QVERIFY2(m_server->WaitForOutput("Changed settings that take effect at the next start: Port"),
             m_server->Output().constData());
    QVERIFY(m_server->Output().contains("Settings reloaded: 2 server settings changed"));
    // Still on the old port, and ClientBuild is offered at once.
    FramedClient client;
    QVERIFY(client.LogIn(m_server->Port(), "anna", Password));
    client.Send("CHKUPDT");
    QVERIFY(client.Next().startsWith("CLIVER 9:"));
    QVERIFY(m_server->Stop());
}

void TestReload::editDuringBuildSurvivesTheStop()
{
    FramedClient client;
    QVERIFY(client.LogIn(m_server->Port(), "anna", Password));
    client.Send("BUILD Gated");
    QCOMPARE(client.Next(), QByteArray("BUILDSTART Gated"));

    // While it waits: the projects swapped by hand, Post's command changed, a comment added.
    const QByteArray text = ReadFile(m_server->SettingsPath());
    const qsizetype post = text.indexOf("Id 1=10\n");
    const qsizetype gated = text.indexOf("Id 2=20\n");
    const qsizetype users = text.indexOf("[Users]");
    QVERIFY(post > 0 && gated > post && users > gated);
    const QByteArray swapped =
        text.left(post) + "; moved to the top\n" + text.mid(gated, users - gated).replace(" 2=", " 1=") +
        text.mid(post, gated - post).replace(" 1=", " 2=").replace("echo old", "echo edited") + text.mid(users);
    QVERIFY(WriteFile(m_server->SettingsPath(), swapped));

    Gate gate(m_server->Path("gate.fifo"));
    QVERIFY(gate.Open());
    QVERIFY(client.Until("BUILDEND").endsWith("BUILDEND"));
    QVERIFY(m_server->Stop());

    const QByteArray saved = ReadFile(m_server->SettingsPath());
    QVERIFY2(saved.contains("; moved to the top\nId 1=20\nName 1=Gated\n"), saved.constData());
    QVERIFY(saved.contains("PostProcessCmd 2=sh -c \"echo edited > post.txt\"\n"));
    QVERIFY(saved.contains("; what the team builds\n"));
    static const QRegularExpression built(QStringLiteral("LastBuildTime 1=\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d\n"
                                                         "LastBuildUser 1=100\n"));
    QVERIFY2(built.match(QString::fromLatin1(saved)).hasMatch(), saved.constData());
    QVERIFY(!saved.contains("LastBuildTime 2"));
    QVERIFY(m_server->Output().contains("changed since it was read: its edits are kept"));
}

QTEST_GUILESS_MAIN(TestReload)
#include "tst_reload.moc"
