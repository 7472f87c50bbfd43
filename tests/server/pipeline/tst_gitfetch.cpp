#include "support/files.h"
#include "support/gitrepo.h"
#include "support/recorders.h"

#include "common/util/utils.h"
#include "server/config/serverconfig.h"
#include "server/pipeline/sourcefetch.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

using namespace ryx;
using namespace ryx::test;

namespace {

ServerConfig& Config()
{
    static ServerConfig config;
    return config;
}

ProjectInfo GitProject(const QString& url, const QString& outPath, const QString& ref = {}, int clean = 0)
{
    ProjectInfo p;
    qstrncpy(p.GitUrl, QFile::encodeName(url), sizeof p.GitUrl);
    qstrncpy(p.GitRef, ref.toUtf8(), sizeof p.GitRef);
    qstrncpy(p.OutPath, QFile::encodeName(outPath), sizeof p.OutPath);
    p.GitClean = clean;
    return p;
}

// What one fetch handed out: command lines, output lines and how each command ended.
struct Recorded
{
    FetchOutput output;
    QList<QByteArray> commands;
    QList<QByteArray> lines;
    Recorded()
    {
        output.onCommand = [this](const QByteArray& line) { commands << line; };
        output.onLine = [this](const QByteArray& line) { lines << line; };
    }
};

const QDateTime kOld = QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);

bool SetOld(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(kOld, QFileDevice::FileModificationTime);
}

QDateTime Modified(const QString& path)
{
    return QFileInfo(path).lastModified().toUTC();
}

} // namespace

class TestGitFetch : public QObject
{
    Q_OBJECT

private:
    GitRemote m_git;
    QByteArray m_first;  // v.txt=1, tagged v1 (annotated)
    QByteArray m_second; // v.txt=2, the tip of main
    QString Out(const QString& name) const { return m_git.Path("out/" + name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_git.Create());
        m_first = m_git.Commit({{"v.txt", "1\n"}, {"keep.txt", "kept\n"}}, "First version");
        QVERIFY(!m_first.isEmpty());
        QVERIFY(m_git.Git({"tag", "-a", "v1", "-m", "one"}, m_git.Path("author")));
        QVERIFY(m_git.Git({"push", "--quiet", "origin", "v1"}, m_git.Path("author")));
        m_second = m_git.Commit({{"v.txt", "2\n"}}, "Second version");
        QVERIFY(!m_second.isEmpty());
        QVERIFY(m_git.Git({"checkout", "--quiet", "-b", "side", m_first}, m_git.Path("author")));
        QVERIFY(!m_git.Commit({{"v.txt", "side\n"}}, "On the side", "side").isEmpty());
        QVERIFY(m_git.Git({"checkout", "--quiet", "main"}, m_git.Path("author")));
    }

    void cloneThenOnlyChangedFiles()
    {
        const QString out = Out("incremental/a/b");
        ScopedSink events;
        Recorded first;
        QCOMPARE(FetchGitSources(Config(), GitProject(m_git.Url(), out), &first.output), 0);
        QCOMPARE(ReadFile(out + "/v.txt"), QByteArray("2\n"));
        QCOMPARE(first.output.commit, m_second.left(first.output.commit.size()));
        QVERIFY(first.output.commit.size() >= 7);
        QCOMPARE(first.output.subject, QByteArray("Second version"));
        QVERIFY2(first.commands.value(0).startsWith("git clone --no-checkout -- "),
                 first.commands.value(0).constData());
        QCOMPARE(events.lines.value(0), "Running git fetch " + m_git.Url() + " HEAD into " + out + " ...");

        // Build outputs, a tracked file edited and put back, and old times on every file: files
        // whose recorded state no longer matches but whose content does are not rewritten.
        QVERIFY(WriteFile(out + "/build.o", "object\n"));
        QVERIFY(WriteFile(out + "/keep.txt", "edited here\n"));
        QVERIFY(m_git.Git({"checkout", "--quiet", "--", "keep.txt"}, out));
        for (const char* name : {"v.txt", "keep.txt", "build.o"})
            QVERIFY(SetOld(out + "/" + QString::fromLatin1(name)));
        const QByteArray third = m_git.Commit({{"v.txt", "3\n"}, {"new/added.txt", "added\n"}}, "Third version");

        Recorded next;
        QCOMPARE(FetchGitSources(Config(), GitProject(m_git.Url(), out), &next.output), 0);
        QCOMPARE(ReadFile(out + "/v.txt"), QByteArray("3\n"));
        QCOMPARE(ReadFile(out + "/new/added.txt"), QByteArray("added\n"));
        QCOMPARE(next.output.subject, QByteArray("Third version"));
        QCOMPARE(m_git.Output({"rev-parse", "HEAD"}, out), third);
        QVERIFY(Modified(out + "/v.txt") != kOld);
        QCOMPARE(Modified(out + "/keep.txt"), kOld);
        QCOMPARE(Modified(out + "/build.o"), kOld);
        QVERIFY(!next.commands.value(0).startsWith("git clone"));

        // A forced checkout: a local change to a file the commit changes does not stop the fetch.
        QVERIFY(WriteFile(out + "/v.txt", "changed on the server\n"));
        m_git.Commit({{"v.txt", "4\n"}}, "Fourth version");
        QCOMPARE(FetchGitSources(Config(), GitProject(m_git.Url(), out)), 0);
        QCOMPARE(ReadFile(out + "/v.txt"), QByteArray("4\n"));
        QVERIFY(QFile::exists(out + "/build.o"));

        // GitClean 1: untracked and ignored files go.
        QCOMPARE(FetchGitSources(Config(), GitProject(m_git.Url(), out, {}, 1)), 0);
        QVERIFY(!QFile::exists(out + "/build.o"));
        QCOMPARE(ReadFile(out + "/v.txt"), QByteArray("4\n"));
    }

    void refs_data()
    {
        QTest::addColumn<QString>("ref");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("subject");
        QTest::newRow("annotated tag") << "v1" << QByteArray("1\n") << QByteArray("First version");
        QTest::newRow("full commit hash") << QString(m_first) << QByteArray("1\n") << QByteArray("First version");
        QTest::newRow("branch") << "side" << QByteArray("side\n") << QByteArray("On the side");
        QTest::newRow("full ref name") << "refs/tags/v1" << QByteArray("1\n") << QByteArray("First version");
    }
    void refs()
    {
        QFETCH(QString, ref);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, subject);
        const QString out = Out("refs/") + QTest::currentDataTag();
        FetchOutput output;
        QCOMPARE(FetchGitSources(Config(), GitProject(m_git.Url(), out, ref), &output), 0);
        QCOMPARE(ReadFile(out + "/v.txt"), content);
        QCOMPARE(output.subject, subject);
        // The same folder moves between refs.
        QCOMPARE(FetchGitSources(Config(), GitProject(m_git.Url(), out, "main"), &output), 0);
        QVERIFY(ReadFile(out + "/v.txt") != content);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("ref");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("failure");
        const QString url = m_git.Url();
        QTest::newRow("no repository there") << m_git.Path("nothing.git") << "" << 128 << "^fatal: .*nothing\\.git.*";
        QTest::newRow("missing ref") << url << "nope" << 128 << "^fatal: couldn't find remote ref nope$";
        QTest::newRow("missing commit") << url << QString(40, 'a') << 128 << "^fatal: .*";
        QTest::newRow("ref as an option") << url << "--upload-pack=touch ../pwned" << -1
                                          << "^GitRef --upload-pack=touch \\.\\./pwned is not a branch, tag or commit$";
        QTest::newRow("ref as a refspec")
            << url << "main:refs/heads/evil" << -1 << "^GitRef main:refs/heads/evil is not a branch, tag or commit$";
        QTest::newRow("url as an option")
            << "--upload-pack=touch pwned"
            << "" << -1 << "^GitUrl --upload-pack=touch pwned is not an address git can take$";
        QTest::newRow("url with a line break") << url + "\nx"
                                               << "" << -1 << "(?s)^GitUrl .* is not an address git can take$";
    }
    void failures()
    {
        QFETCH(QString, url);
        QFETCH(QString, ref);
        QFETCH(int, result);
        QFETCH(QString, failure);
        const QString out = Out("failures/") + QTest::currentDataTag();
        ScopedSink events;
        FetchOutput output;
        QCOMPARE(FetchGitSources(Config(), GitProject(url, out, ref), &output), result);
        QVERIFY2(QRegularExpression(failure).match(QString::fromUtf8(output.failure)).hasMatch(),
                 output.failure.constData());
        QVERIFY(!QFile::exists(Out("failures/pwned")) && !QFile::exists(out + "/pwned"));
        QVERIFY(!events.lines.isEmpty());
        // Nothing was checked out.
        QVERIFY(!QFile::exists(out + "/v.txt"));
    }

    void notACloneIsLeftAlone()
    {
        const QString out = Out("occupied");
        QVERIFY(WriteFile(out + "/v.txt", "mine\n"));
        ScopedSink events;
        FetchOutput output;
        QCOMPARE(FetchGitSources(Config(), GitProject(m_git.Url(), out), &output), -1);
        QCOMPARE(output.failure, QFile::encodeName(out) + " is not empty and not a git clone: it is left as it is");
        QCOMPARE(events.lines.last(), QString::fromUtf8(output.failure));
        QCOMPARE(ReadFile(out + "/v.txt"), QByteArray("mine\n"));
        QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"v.txt"});
    }

    void passwordInUrlIsMasked()
    {
        const QString out = Out("masked");
        const QString url = "file://builder:hu%73h-hush@localhost" + m_git.Url();
        ScopedSink events;
        Recorded fetch;
        QCOMPARE(FetchGitSources(Config(), GitProject(url, out), &fetch.output), 0);
        QCOMPARE(ReadFile(out + "/v.txt").isEmpty(), false);
        QVERIFY(fetch.commands.size() >= 3);
        for (const QByteArray& line : fetch.commands + fetch.lines)
            QVERIFY2(!line.contains("hush") && !line.contains("hu%73h"), line.constData());
        for (const QString& line : events.lines)
            QVERIFY2(!line.contains("hush") && !line.contains("hu%73h"), qPrintable(line));
        QVERIFY2(fetch.commands.value(0).contains("file://builder:****@localhost"),
                 fetch.commands.value(0).constData());
        // The clone keeps its address without the password.
        const QByteArray config = ReadFile(out + "/.git/config");
        QVERIFY(config.contains("url = file://builder@localhost"));
        QVERIFY(!config.contains("hush") && !config.contains("hu%73h"));

        // git's own lines are masked too: here the password is also the name of the missing ref.
        FetchOutput failed;
        QCOMPARE(FetchGitSources(Config(), GitProject(url, out, "hush-hush"), &failed), 128);
        QCOMPARE(failed.failure, QByteArray("fatal: couldn't find remote ref ****"));
    }

    void urlPassword_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("https") << QByteArray("https://anna:s3cret@git.example/a.git") << QByteArray("s3cret");
        QTest::newRow("colon in the password") << QByteArray("https://anna:a:b@git.example/a.git") << QByteArray("a:b");
        QTest::newRow("at sign in the path") << QByteArray("https://anna:pw@host/x@y.git") << QByteArray("pw");
        QTest::newRow("login only") << QByteArray("https://anna@git.example/a.git") << QByteArray();
        QTest::newRow("port, no account") << QByteArray("https://git.example:8443/a.git") << QByteArray();
        QTest::newRow("scp form") << QByteArray("git@git.example:team/a.git") << QByteArray();
        QTest::newRow("local path") << QByteArray("/srv/git/a.git") << QByteArray();
    }
    void urlPassword()
    {
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, password);
        QCOMPARE(UrlPassword(url), password);
    }

    void neverPromptsAndKeepsTheAccountsSsh_data()
    {
        QTest::addColumn<QByteArray>("sshCommand");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no ssh command of the account") << QByteArray() << "GIT_SSH_COMMAND=ssh -o BatchMode=yes";
        QTest::newRow("the account's own") << QByteArray("ssh -i /keys/build") << "GIT_SSH_COMMAND=ssh -i /keys/build";
    }
    void neverPromptsAndKeepsTheAccountsSsh()
    {
        QFETCH(QByteArray, sshCommand);
        QFETCH(QString, expected);
        // A git that records its words and environment: the clone is the first command.
        const QString bin = m_git.Path("recording-bin");
        const QString record = m_git.Path(sshCommand.isEmpty() ? "recorded-ours" : "recorded-own");
        QVERIFY(WriteFile(bin + "/git",
                          "#!/bin/sh\n[ \"$1\" = config ] && exit 1\nprintf '%s\\n' \"$@\" > '" +
                              QFile::encodeName(record) + ".args'\ntr '\\000' '\\n' < /proc/$$/environ > '" +
                              QFile::encodeName(record) + ".env'\necho 'fatal: recorded' >&2\nexit 128\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ":" + path);
        qputenv("SSH_ASKPASS", "/usr/bin/ssh-askpass");
        if (sshCommand.isEmpty())
            qunsetenv("GIT_SSH_COMMAND");
        else
            qputenv("GIT_SSH_COMMAND", sshCommand);
        const auto restore = qScopeGuard([&path] {
            qputenv("PATH", path);
            qunsetenv("SSH_ASKPASS");
            qunsetenv("GIT_SSH_COMMAND");
        });
        FetchOutput output;
        const QString url = "ssh://git.example/team/my app.git";
        QCOMPARE(FetchGitSources(Config(), GitProject(url, Out("recorded")), &output), 128);
        QCOMPARE(output.failure, QByteArray("fatal: recorded"));
        // One word each, the address after "--": never split, never an option.
        QCOMPARE(QString::fromLocal8Bit(ReadFile(record + ".args")).split('\n', Qt::SkipEmptyParts),
                 QStringList({"-c", "gc.autoDetach=false", "-c", "maintenance.autoDetach=false", "clone",
                              "--no-checkout", "--", url, Out("recorded")}));
        const QStringList env = QString::fromLocal8Bit(ReadFile(record + ".env")).split('\n', Qt::SkipEmptyParts);
        QVERIFY(env.contains("GIT_TERMINAL_PROMPT=0"));
        QCOMPARE(env.filter(QRegularExpression("^GIT_SSH_COMMAND=")), QStringList{expected});
        QVERIFY(env.filter(QRegularExpression("^SSH_ASKPASS=")).isEmpty());
        QVERIFY(env.contains("HOME=" + qEnvironmentVariable("HOME")));
    }

    // The account's ssh command is asked of git (a process of its own) only for an address git
    // reaches over ssh; every other fetch runs its own commands alone.
    void asksForTheAccountsSshOnlyOverSsh_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("asked");
        QTest::newRow("local path") << "/srv/git/a.git" << false;
        QTest::newRow("file address") << "file:///srv/git/a.git" << false;
        QTest::newRow("https") << "https://git.example/a.git" << false;
        QTest::newRow("slash before the colon") << "./team:x/a.git" << false;
        QTest::newRow("ssh address") << "ssh://git.example/a.git" << true;
        QTest::newRow("git+ssh address") << "git+ssh://git.example/a.git" << true;
        QTest::newRow("scp form") << "git@git.example:team/a.git" << true;
        QTest::newRow("scp form without login") << "git.example:a.git" << true;
    }
    void asksForTheAccountsSshOnlyOverSsh()
    {
        QFETCH(QString, url);
        QFETCH(bool, asked);
        const QString bin = m_git.Path("counting-bin");
        const QString record = m_git.Path("counted-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(WriteFile(bin + "/git",
                          "#!/bin/sh\nfor w in \"$@\"; do case \"$w\" in -c|*=*) ;; *) echo \"$w\" >> '" +
                              QFile::encodeName(record) +
                              "'; break;; esac; done\n[ \"$1\" = config ] && exit 1\necho 'fatal: recorded' >&2\nexit "
                              "128\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ":" + path);
        qunsetenv("GIT_SSH_COMMAND");
        const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });
        FetchOutput output;
        QCOMPARE(FetchGitSources(Config(), GitProject(url, Out("counted")), &output), 128);
        const QList<QByteArray> words = ReadFile(record).split('\n');
        QCOMPARE(words.contains("config"), asked);
        QVERIFY(words.contains("clone"));
    }

    void timeLimitCoversTheFetch()
    {
        // A git whose every command hangs stands in for an unanswering server.
        const QString bin = m_git.Path("hanging-bin");
        QVERIFY(WriteFile(bin + "/git", "#!/bin/sh\n[ \"$1\" = config ] && exit 1\necho waiting\nexec sleep 300\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ":" + path);
        Config().FetchTimeout = 1;
        const auto restore = qScopeGuard([&path] {
            qputenv("PATH", path);
            Config().FetchTimeout = ServerConfig::DefaultFetchTimeout;
        });
        FetchOutput output;
        QCOMPARE(FetchGitSources(Config(), GitProject(m_git.Url(), Out("hanging")), &output), int(StillActive));
        QCOMPARE(output.failure, QByteArray("git stopped after 1 s"));
        QCOMPARE(int(output.end.kind), int(ProcessEnd::TimedOut));
    }
};

QTEST_GUILESS_MAIN(TestGitFetch)
#include "tst_gitfetch.moc"
