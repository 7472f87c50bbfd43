#pragma once
// The output of one build: every line of its commands, with the command lines and how each
// ended, goes to a file of its own under builds/<project>/ in the program folder as it comes,
// and to the client as the project's SendOutput says.

#include "common/util/processrunner.h"
#include "server/pipeline/failuresummary.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace ryx {

class BuildOutput
{
public:
    enum SendMode
    {
        SendNothing = 0,
        SendSummaryOnFailure = 1,
        SendEveryLine = 2
    };

    // `sendLine` gets the output lines to send, each cut to fit one message after its word;
    // `sendNotice` the "LOG " message, once a build, that its log file is incomplete (also an
    // event line).
    BuildOutput(const QByteArray& project, int sendMode, std::function<void(const QByteArray&)> sendLine,
                std::function<void(const QByteArray&)> sendNotice = {});
    ~BuildOutput();
    BuildOutput(const BuildOutput&) = delete;
    BuildOutput& operator=(const BuildOutput&) = delete;

    // Creates programFolder/builds/<project>/<yyyymmdd-hhmmss>.log (a suffix -2, -3, ... for a
    // second build in the same second) and removes the oldest files beyond the newest `keep`.
    bool Open(const QString& programFolder, const QByteArray& header, int keep);
    QString FilePath() const { return m_path; }

    // A step of the build begins (the fetch, the compile, the post-build): a failure shows the
    // output of the last step only.
    void Step();
    // A command line about to run (secrets already masked), a line it wrote, how it ended. The
    // command line and the end are in the file when the call returns; the lines once Flush is
    // called, which a command's runner does whenever it has read all there was (onDrained).
    void Command(const QByteArray& commandLine);
    void Line(const QByteArray& line);
    void End(const ProcessEnd& end);
    void Flush();
    // SendSummaryOnFailure: sends the FailureSummary of the last step; once, when the build fails.
    void SendSummary();
    void Close();

    // "LOG " + text, cut to the largest message at a UTF-8 character boundary.
    static QByteArray LogMessage(const QByteArray& text);
    // `text` cut to at most `size` bytes, back to the start of the character the cut falls into.
    static QByteArray Cut(QByteArray text, qsizetype size);
    // The project name as one safe file name: bytes other than letters, digits, "_", "-" and a
    // "." that does not lead are written %XX, so distinct names stay distinct.
    static QString SafeName(const QByteArray& project);

private:
    void Write(const QByteArray& line, bool flush = true);
    // Says, once, that the log misses lines and why (`error` an errno).
    void NoteIncomplete(const QString& what, int error);
    void Send(const QByteArray& line);
    static void Prune(const QString& folder, int keep);

    QByteArray m_project;
    int m_nSendMode;
    std::function<void(const QByteArray&)> m_sendLine;
    std::function<void(const QByteArray&)> m_sendNotice;
    bool m_bIncomplete = false;
    // Unbuffered but for m_pending: a reader of a running build's file sees its lines as soon
    // as the command wrote them, and a flood of lines costs one write(2) per read of the pipe.
    int m_fd = -1;
    QByteArray m_pending;
    QString m_path;
    FailureSummary m_step;
    bool m_bSummarySent = false;
};

} // namespace ryx
