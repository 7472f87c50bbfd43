#pragma once
// What systemd hears of a server it runs as a Type=notify service (sd_notify): "READY=1" once the
// listeners are open, "RELOADING=1" and "READY=1" around a reload, "STOPPING=1" at the close, a
// "STATUS=" line with the builds running and the clients whenever either count changes, and
// "WATCHDOG=1" at half the unit's WatchdogSec. Without NOTIFY_SOCKET it is inert: nothing is sent,
// no timer runs. Main thread only, except the build count, which any thread hands in.

#include <QObject>
#include <QString>
#include <QTimer>

namespace ryx {

class CBuildRegistry;
class CServerListener;

class CServiceNotify : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CServiceNotify)
public:
    // Follows the counts of `builds` and `listener`, which outlive it.
    CServiceNotify(CBuildRegistry& builds, CServerListener& listener, QObject* parent = nullptr);
    ~CServiceNotify() override;

    bool IsActive() const { return m_bActive; }
    // The status line: "2 builds running, 1 client".
    static QString StatusText(int builds, int clients);

    void Ready();
    void Reloading();
    // No status follows this.
    void Stopping();

private:
    // Main thread: the count of running builds changed to `running`.
    Q_INVOKABLE void BuildsChanged(int running);
    void Send(const QByteArray& text);
    void SendStatus();

    CBuildRegistry& m_builds;
    bool m_bActive = false;
    bool m_bReady = false;
    bool m_bStopping = false;
    int m_nBuilds = 0;
    int m_nClients = 0;
    QString m_sentStatus;
    QTimer m_watchdog;
};

} // namespace ryx
