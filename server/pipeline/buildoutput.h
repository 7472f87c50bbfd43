#pragma once
// The output of one build: every line of its commands, with the command lines and how each
// ended, goes to a file of its own under builds/<project>/ in the program folder, and to the
// client as "LOG " messages as the project's SendOutput says.

#include "common/util/processrunner.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <deque>
#include <functional>

namespace ryx {

class BuildOutput
{
public:
    static constexpr int KeptFiles = 20;
    static constexpr int TailLines = 40;
    enum SendMode
    {
        SendNothing = 0,
        SendTailOnFailure = 1,
        SendEveryLine = 2
    };

    // `send` gets whole messages ready for the client.
    BuildOutput(const QByteArray& project, int sendMode, std::function<void(const QByteArray&)> send);
    ~BuildOutput();
    BuildOutput(const BuildOutput&) = delete;
    BuildOutput& operator=(const BuildOutput&) = delete;

    // Creates programFolder/builds/<project>/<yyyymmdd-hhmmss>.log (a suffix -2, -3, ... for a
    // second build in the same second) and removes the oldest files beyond KeptFiles.
    bool Open(const QString& programFolder, const QByteArray& header);
    QString FilePath() const { return m_path; }

    // A command line about to run (secrets already masked), a line it wrote, how it ended.
    void Command(const QByteArray& commandLine);
    void Line(const QByteArray& line);
    void End(const ProcessEnd& end);
    // SendTailOnFailure: sends the last TailLines lines; called once when the build fails.
    void SendTail();
    void Close();

    // "LOG " + text, cut to the largest message at a UTF-8 character boundary.
    static QByteArray LogMessage(const QByteArray& text);
    // The project name as one safe file name: bytes other than letters, digits, "_", "-" and a
    // "." that does not lead are written %XX, so distinct names stay distinct.
    static QString SafeName(const QByteArray& project);

private:
    void Write(const QByteArray& line);
    void Prune(const QString& folder);

    QByteArray m_project;
    int m_nSendMode;
    std::function<void(const QByteArray&)> m_send;
    QFile m_file;
    QString m_path;
    std::deque<QByteArray> m_tail;
    bool m_bTailSent = false;
};

} // namespace ryx
