#include "server/runtime/servicenotify.h"

#include "server/core/buildregistry.h"
#include "server/net/listener.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace ryx {

CServiceNotify::CServiceNotify(CBuildRegistry& builds, CServerListener& listener, QObject* parent)
    : QObject(parent), m_builds(builds)
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    m_bActive = socket != nullptr && *socket != '\0';
    if (!m_bActive)
        return;
    connect(&listener, &CServerListener::ConnectionsChanged, this, [this](int live) {
        m_nClients = live;
        SendStatus();
    });
    // Posted under the registry's lock, so the counts arrive in the order they were taken. Queued
    // by name: the call's event then carries only the count, copied by Qt itself, and no object
    // that a build thread builds and the main thread reads.
    m_builds.SetOnChange([this](int running) {
        QMetaObject::invokeMethod(this, "BuildsChanged", Qt::QueuedConnection, Q_ARG(int, running));
    });
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Half the interval: a late tick of a busy event loop still comes in time.
        m_watchdog.setInterval(int(std::clamp<uint64_t>(usec / 2000, 1, INT_MAX)));
        connect(&m_watchdog, &QTimer::timeout, this, [this] { Send("WATCHDOG=1"); });
        m_watchdog.start();
    }
}

CServiceNotify::~CServiceNotify()
{
    if (m_bActive)
        m_builds.SetOnChange(nullptr);
}

void CServiceNotify::BuildsChanged(int running)
{
    m_nBuilds = running;
    SendStatus();
}

QString CServiceNotify::StatusText(int builds, int clients)
{
    return QStringLiteral("%1 %2 running, %3 %4")
        .arg(builds)
        .arg(builds == 1 ? QStringLiteral("build") : QStringLiteral("builds"))
        .arg(clients)
        .arg(clients == 1 ? QStringLiteral("client") : QStringLiteral("clients"));
}

void CServiceNotify::Ready()
{
    if (!m_bActive)
        return;
    m_bReady = true;
    m_nBuilds = m_builds.Running();
    m_sentStatus = StatusText(m_nBuilds, m_nClients);
    Send("READY=1\nSTATUS=" + m_sentStatus.toUtf8());
}

void CServiceNotify::Reloading()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The time lets a manager that knows Type=notify-reload tell this reload from an older one.
    const qint64 usec = qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    Send("RELOADING=1\nMONOTONIC_USEC=" + QByteArray::number(usec));
}

void CServiceNotify::Stopping()
{
    m_bStopping = true;
    Send("STOPPING=1");
}

void CServiceNotify::SendStatus()
{
    if (!m_bReady || m_bStopping)
        return;
    const QString status = StatusText(m_nBuilds, m_nClients);
    if (status == m_sentStatus)
        return;
    m_sentStatus = status;
    Send("STATUS=" + status.toUtf8());
}

void CServiceNotify::Send(const QByteArray& text)
{
    if (m_bActive)
        sd_notify(0, text.constData());
}

} // namespace ryx
