#pragma once
// A real git remote in a temporary folder: a bare repository and a second repository that
// commits and pushes to it, as a team member would.

#include "support/files.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

namespace ryx::test {

class GitRemote
{
public:
    // tmp/remote.git (bare, default branch main) and tmp/author, which pushes to it as origin.
    bool Create()
    {
        return dir.isValid() && Git({"init", "--quiet", "--bare", "-b", "main", Path("remote.git")}, dir.path()) &&
               Git({"init", "--quiet", "-b", "main", Path("author")}, dir.path()) &&
               Git({"remote", "add", "origin", Path("remote.git")}, Path("author"));
    }

    // Writes `files` (name -> content) in the author's clone, commits them with `subject` and
    // pushes `branch`; the full hash of the commit, empty on failure.
    QByteArray Commit(const QList<std::pair<QString, QByteArray>>& files, const QString& subject,
                      const QString& branch = QStringLiteral("main"))
    {
        for (const auto& [name, content] : files) {
            if (!WriteFile(Path("author/" + name), content))
                return {};
        }
        if (!Git({"add", "--all"}, Path("author")) || !Git({"commit", "--quiet", "-m", subject}, Path("author")) ||
            !Git({"push", "--quiet", "origin", "HEAD:refs/heads/" + branch}, Path("author")))
            return {};
        return Output({"rev-parse", "HEAD"}, Path("author"));
    }

    // Runs git in `folder` with a fixed identity; whether it ended with 0.
    bool Git(const QStringList& args, const QString& folder) const
    {
        QProcess git;
        Start(git, args, folder);
        return git.waitForFinished(30000) && git.exitStatus() == QProcess::NormalExit && git.exitCode() == 0;
    }

    // What git printed, trimmed.
    QByteArray Output(const QStringList& args, const QString& folder) const
    {
        QProcess git;
        Start(git, args, folder);
        if (!git.waitForFinished(30000) || git.exitCode() != 0)
            return {};
        return git.readAllStandardOutput().trimmed();
    }

    QString Path(const QString& relative) const { return dir.filePath(relative); }
    QString Url() const { return Path(QStringLiteral("remote.git")); }

    QTemporaryDir dir;

private:
    static void Start(QProcess& git, const QStringList& args, const QString& folder)
    {
        git.setWorkingDirectory(folder);
        git.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        git.start(QStringLiteral("git"),
                  QStringList{"-c", "user.name=Test Author", "-c", "user.email=author@example.org", "-c",
                              "commit.gpgsign=false", "-c", "tag.gpgsign=false"} +
                      args);
    }
};

} // namespace ryx::test
