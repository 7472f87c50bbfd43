/*
 * Runs a copied server program through QProcess and reads process figures from /proc. The
 * constructor fixes the port and program path, WriteSettings puts that port in the settings file,
 * and Start waits for the line that names it. SendOutputTo decides whether Output gathers text
 * from a pipe or from a file, and the waiting and ending methods go through the same buffer.
 */
#include "support/serverprocess.h"

#include "support/files.h"
#include "support/processes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/resource.h>

namespace ryx::test {

namespace {

int CountEntries(const QString& folder)
{
    QDir dir(folder);
    // Descriptors of sockets and pipes appear as links without a target, which QDir lists only
    // with the System filter. A missing folder gives -1, distinct from an empty one.
    return dir.exists() ? int(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size()) : -1;
}

qint64 StatusKiB(const QByteArray& status, const QByteArray& key)
{
    const qsizetype at = status.indexOf("\n" + key + ":");
    if (at < 0)
        return -1;
    const qsizetype end = status.indexOf('\n', at + 1);
    // The 2 covers the leading newline and the colon. In "\nVmRSS:\t5120 kB\n", at is 0 and end is
    // 15, so 8 characters from index 7 are taken and 5120 remains.
    QByteArray value = status.mid(at + key.size() + 2, end < 0 ? -1 : end - at - key.size() - 2).trimmed();
    if (value.endsWith(" kB"))
        value.chop(3);
    bool ok = false;
    const qint64 kib = value.trimmed().toLongLong(&ok);
    return ok ? kib : -1;
}

} // namespace

ProcessFigures ReadProcessFigures(pid_t pid)
{
    ProcessFigures figures;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QFile status(proc + QStringLiteral("status"));
    if (!status.open(QIODevice::ReadOnly))
        return figures;
    // The added newline lets a key on the first line match too, while a key that merely ends
    // another name does not.
    const QByteArray text = "\n" + status.readAll();
    figures.rssKiB = StatusKiB(text, "VmRSS");
    figures.peakKiB = StatusKiB(text, "VmHWM");
    figures.threads = CountEntries(proc + QStringLiteral("task"));
    figures.descriptors = CountEntries(proc + QStringLiteral("fd"));
    return figures;
}

qint64 RaiseOpenFileLimit(qint64 wanted)
{
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // The limit is only ever raised: soft 1024, hard 4096 and wanted 10000 give 4096. Reading it
    // again reports what the system really granted.
    if (limit.rlim_cur != RLIM_INFINITY && qint64(limit.rlim_cur) < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(wanted) : std::min(rlim_t(wanted), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : qint64(limit.rlim_cur);
}

ServerProcess::ServerProcess(const QString& program)
{
    m_port = FreePort();
    m_bReady = m_dir.isValid() && m_port != 0 && CopyProgram(program, Path(QStringLiteral("RyxServer")));
    m_process.setProgram(Path(QStringLiteral("RyxServer")));
    m_process.setArguments({QStringLiteral("--headless")});
    m_process.setWorkingDirectory(m_dir.path());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

ServerProcess::~ServerProcess()
{
    Kill();
}

bool ServerProcess::WriteSettings(const QByteArray& rest)
{
    return WriteFile(SettingsPath(), "[Server]\nPort=" + QByteArray::number(m_port) + "\n" + rest);
}

void ServerProcess::SendOutputTo(const QString& path)
{
    m_outputFile = path;
    m_process.setStandardOutputFile(path);
}

bool ServerProcess::Start(bool waitListening)
{
    // Text kept from an earlier run would satisfy the wait for the listening line at once.
    m_output.clear();
    m_process.start();
    if (!m_process.waitForStarted(WaitMs))
        return false;
    return !waitListening || WaitForOutput("Server started Listening, Port: " + QByteArray::number(m_port));
}

bool ServerProcess::Stop(int exitCode)
{
    // A server that ended before this call counts as a failure, whatever its exit code.
    if (!Running())
        return false;
    const bool ended = EndWithSignal(m_process, SIGTERM, WaitMs);
    Output();
    if (!ended)
        Kill();
    return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == exitCode;
}

void ServerProcess::Kill()
{
    if (!Running())
        return;
    m_process.kill();
    m_process.waitForFinished(WaitMs);
    Output();
}

const QByteArray& ServerProcess::Output()
{
    // A file is read whole each time, so it replaces the buffer; bytes read from the pipe are
    // consumed and must be appended.
    if (!m_outputFile.isEmpty())
        m_output = ReadFile(m_outputFile);
    else
        m_output += m_process.readAllStandardOutput();
    return m_output;
}

bool ServerProcess::WaitForOutput(const QByteArray& text, int ms)
{
    if (m_outputFile.isEmpty())
        return ryx::test::WaitForOutput(m_process, m_output, text, ms);
    // A file has no signal for new lines: it is read again until the text is there.
    for (const QDeadlineTimer deadline(ms); !Output().contains(text);) {
        if (deadline.hasExpired() || !Running())
            return false;
        // Serves as the pause between reads, cut short when the server ends.
        m_process.waitForFinished(10);
    }
    return true;
}

} // namespace ryx::test
