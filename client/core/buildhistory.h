#pragma once
// The server's build records as the client reads them ("HISTREC") and shows them: one line a
// build for a reader, or a JSON array for a script.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ryx {

struct BuildRecord
{
    qint64 id = 0;
    QString project;
    QString user;
    QString start; // ISO 8601 with a numeric offset
    QString end;   // empty while the build runs
    qint64 seconds = 0;
    QString result; // running, built, failed, stopped, cancelled
    QString stage;  // fetch, compile, check, post-build, done
    std::optional<qint64> exitCode;
    QString revision; // git: short hash, a blank, the subject; SourceSafe: empty
};

// Reads the argument of "HISTREC": ten fields separated by tabs. False when it is not one.
bool ParseBuildRecord(const QByteArray& argument, BuildRecord& record);

// One line a build, its columns aligned: number, (project,) start in local time, duration,
// user, result, revision. The project column only when the records are of every project.
QStringList HistoryLines(const QList<BuildRecord>& records, bool withProject);

// One JSON array of objects: id, project, user, start, end (null while running), seconds,
// result, stage, exit_code (null when no command failed), revision.
QByteArray HistoryJson(const QList<BuildRecord>& records);

} // namespace ryx
