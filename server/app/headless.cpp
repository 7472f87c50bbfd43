/*
 * Runs the server runtime without windows: event lines go to a C stream through the sink, and two
 * signals are wired to the runtime's close and reload. Start either leaves the runtime up for the
 * caller to enter the event loop, or records an exit code and reports why. Shutdown closes the
 * runtime, records its code and ends that loop.
 */
#include "server/app/headless.h"

#include "server/app/closesignals.h"

#include <QCoreApplication>

#include <cstdlib>
#include <sys/stat.h>

namespace ryx {

namespace {

// The journal's "DEVICE:INODE" stands for the stream only while it is that very file: a stream
// redirected elsewhere by a child of the service gets no prefixes.
bool IsJournalStream(std::FILE* stream)
{
    const char* given = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    struct stat status = {};
    // The trailing %c catches junk after the inode: "8:1234" converts two fields and passes,
    // "8:1234x" converts three and "8" only one, so both are refused.
    if (given == nullptr || std::sscanf(given, "%llu:%llu%c", &device, &inode, &rest) != 2 ||
        ::fstat(fileno(stream), &status) != 0)
        return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

} // namespace

CStreamEventSink::CStreamEventSink(std::FILE* stream) : m_stream(stream), m_bPriorities(IsJournalStream(stream)) {}

void CStreamEventSink::AppendLine(const QString& timeText, const QString& text)
{
    AppendEvent(timeText, text, EventPriority::Info);
}

void CStreamEventSink::AppendEvent(const QString& timeText, const QString& text, EventPriority priority)
{
    ++m_nLines;
    QByteArray line = timeText.toUtf8() + " - " + EventLog::OneLine(text).toUtf8() + '\n';
    // The prefix has to be the very first bytes of the line. OneLine has already folded the text,
    // so one event needs just one prefix.
    if (m_bPriorities)
        line.prepend("<" + QByteArray::number(int(priority)) + ">");
    std::fwrite(line.constData(), 1, size_t(line.size()), m_stream);
    // A pipe or a file is fully buffered by stdio, so without the flush lines would show up late.
    std::fflush(m_stream);
}

CHeadlessServer::CHeadlessServer(QObject* parent) : QObject(parent)
{
    // Set before Start, so that events of the start itself reach the stream. The sink is declared
    // ahead of the runtime and therefore outlives it on destruction.
    m_runtime.SetEventSink(&m_sink);
}

CHeadlessServer::~CHeadlessServer() = default;

bool CHeadlessServer::Start()
{
    const StartResult result = m_runtime.Start([this] {
        m_pSignals = new CCloseSignals(this);
        connect(m_pSignals, &CCloseSignals::CloseRequested, this, &CHeadlessServer::Shutdown);
        connect(m_pSignals, &CCloseSignals::ReloadRequested, &m_runtime, &CServerRuntime::Reload);
    });
    if (result.Ok())
        return true;
    if (result.stage == StartResult::ListenFailed)
        std::fputs("Cannot start Listen Socket,\r\nCheck your preferences !\n", stderr);
    std::fprintf(stderr, "RyxServer: %s\n", result.reason.toLocal8Bit().constData());
    std::fflush(stderr);
    m_nExitCode = result.exitCode;
    return false;
}

void CHeadlessServer::Shutdown()
{
    // A repeated close request ends here and keeps the exit code of the first.
    if (m_runtime.IsShutDown())
        return;
    m_nExitCode = m_runtime.Shutdown();
    if (m_nExitCode != 0) {
        std::fprintf(stderr, "RyxServer: %s\n", m_runtime.SaveError().toLocal8Bit().constData());
        std::fflush(stderr);
    }
    QCoreApplication::exit(m_nExitCode);
}

} // namespace ryx
