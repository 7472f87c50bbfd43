#include "server/app/headless.h"

#include "server/app/closesignals.h"

#include <QCoreApplication>

namespace ryx {

void CStreamEventSink::AppendLine(const QString& timeText, const QString& text)
{
    ++m_nLines;
    const QByteArray line = timeText.toUtf8() + " - " + EventLog::OneLine(text).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), m_stream);
    std::fflush(m_stream);
}

CHeadlessServer::CHeadlessServer(QObject* parent) : QObject(parent)
{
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
