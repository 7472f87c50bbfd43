#pragma once
// What one run of RyxClient --console left: its exit code and both output streams.

#include <QByteArray>
#include <QByteArrayList>
#include <QProcess>

namespace ryx::test {

struct ConsoleRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    // The last line of standard output: the outcome in words.
    QByteArray LastLine() const
    {
        const QByteArray text = out.trimmed();
        return text.mid(text.lastIndexOf('\n') + 1);
    }
    QByteArray Both() const { return out + "\n---\n" + err; }
    QByteArrayList OutLines() const { return out.split('\n'); }
};

// Waits at most `waitMs` for a started client to end (killing it past that) and takes what it left.
inline ConsoleRun FinishRun(QProcess& process, int waitMs)
{
    ConsoleRun run;
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(waitMs);
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace ryx::test
