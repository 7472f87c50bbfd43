#include "server/runtime/serverruntime.h"

#include "common/settings/profilefile.h"
#include "common/settings/settingsstore.h"
#include "common/util/eventlog.h"
#include "common/util/processrunner.h"
#include "server/core/servermetrics.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslKey>

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace ryx {

namespace {

// Said at start rather than first noticed at the final save.
void ReportUnwritableFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (path.isEmpty() || ::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) == 0)
        return;
    QString shown = folder;
    if (shown.size() > 1 && shown.endsWith(QLatin1Char('/')))
        shown.chop(1);
    AddEvent(
        QStringLiteral("The program folder %1 is not writable (%2): the log file and the settings cannot be written")
            .arg(shown, QString::fromLocal8Bit(std::strerror(errno))),
        false, EventPriority::Warning);
}

} // namespace

int ServerExitCode(ServerOutcome outcome)
{
    switch (outcome) {
    case ServerOutcome::Stopped:
        return 0;
    case ServerOutcome::ConfigRefused:
        return CServerRuntime::ExitConfigError;
    case ServerOutcome::BadCommandLine:
    case ServerOutcome::ListenFailed:
    case ServerOutcome::SaveFailed:
        break;
    }
    return 1;
}

CServerRuntime::CServerRuntime(QObject* parent) : QObject(parent)
{
    ::clock_gettime(CLOCK_REALTIME, &m_started);
    m_parts.metrics.SetStartTime(m_started.tv_sec);
    connect(&m_listener, &CServerListener::ConnectionsChanged, this,
            [this](int live) { m_parts.metrics.SetConnections(live); });
    LoadServerContext(m_parts.context);
    char iniPath[260] = {};
    MakeIniPath(iniPath, nullptr);
    m_settingsPath = QFile::decodeName(iniPath);
}

CServerRuntime::~CServerRuntime()
{
    StopServing();
    EventLog& log = EventLog::Instance();
    if (m_bSinkInstalled && log.Sink() == m_pSink) {
        log.SetSink(nullptr);
        log.SetWriteLogProvider(nullptr);
    }
}

void CServerRuntime::SetProgramFolder(const QString& folder)
{
    m_parts.context.SetProgramFolder(folder);
}

void CServerRuntime::SetSettingsPath(const QString& path)
{
    m_settingsPath = path;
}

void CServerRuntime::UseFolder(const QString& folder)
{
    SetProgramFolder(folder);
    const QString& inFolder = m_parts.context.programFolder;
    SetSettingsPath(inFolder + QStringLiteral("RyxServer.ini"));
    SettingsStore::SetRegistryFile(inFolder + QStringLiteral("registry.ini"));
}

void CServerRuntime::SetVersion(const int version[4])
{
    std::copy(version, version + 4, m_parts.context.version);
}

StartResult CServerRuntime::Start(const std::function<void()>& afterLoad)
{
    const StartResult loaded = Load();
    if (!loaded.Ok())
        return loaded;
    if (afterLoad)
        afterLoad();
    return Listen();
}

StartResult CServerRuntime::Load()
{
    ServerConfig& config = m_parts.config;
    config.SetIniPath(m_settingsPath);
    // Each connection takes descriptors: the usual soft limit of 1024 would end the server at
    // about 500 of them. The builds' commands get the limit from before.
    RaiseDescriptorLimit();
    // The builds' commands are forked by a thread that lives as long as the server.
    StartCommandSpawner();

    // The sink comes before the configuration: lines added while no sink exists are lost.
    if (m_pSink) {
        EventLog& log = EventLog::Instance();
        log.SetProgramFolder(m_parts.context.programFolder);
        // The setting is read under the configuration's lock, which a reload or the sheet holds
        // while they change it. The log asks while holding its own lock, which threads that hold
        // the configuration's lock also take: so it only tries, and while another thread holds
        // the lock it goes by what it read last.
        auto lastRead = std::make_shared<std::atomic<bool>>(false);
        log.SetWriteLogProvider([&config, lastRead] {
            std::unique_lock<std::recursive_mutex> guard(config.Lock(), std::try_to_lock);
            if (guard.owns_lock())
                lastRead->store(config.WriteLog != 0);
            return lastRead->load();
        });
        log.SetSink(m_pSink);
        m_bSinkInstalled = true;
    }

    StartResult result;
    // One server per program folder: a second one would end the first one's builds at its start
    // and write over its records, settings and logs. Nothing is written before this.
    const QString& folder = m_parts.context.programFolder;
    qint64 holder = 0;
    QString lockError;
    switch (folder.isEmpty() ? CFolderLock::Result::Locked : m_folderLock.Lock(folder, &holder, &lockError)) {
    case CFolderLock::Result::Held:
        result.reason =
            QStringLiteral("the program folder %1 is in use by another RyxServer (pid %2)")
                .arg(QDir::cleanPath(folder), holder != 0 ? QString::number(holder) : QStringLiteral("unknown"));
        AddEvent(QStringLiteral("Not started: %1").arg(result.reason), true, EventPriority::Error);
        result.stage = StartResult::ConfigRefused;
        result.exitCode = ServerExitCode(ServerOutcome::ConfigRefused);
        return result;
    case CFolderLock::Result::Unavailable:
        AddEvent(QStringLiteral("The program folder %1 cannot be locked (%2): processes left by builds of an earlier "
                                "run are not ended")
                     .arg(QDir::cleanPath(folder), lockError),
                 true, EventPriority::Warning);
        break;
    case CFolderLock::Result::Locked:
        break;
    }

    // A save cut short by SIGKILL leaves its temporary file: the ones from before this start
    // that no live writer holds go.
    RemoveStaleTemporaries(m_settingsPath, m_started);

    config.Clear();
    if (!config.LoadServerConfig(&result.reason)) {
        // Nothing is written from here on: the administrator's file stays as it is.
        result.stage = StartResult::ConfigRefused;
        result.exitCode = ServerExitCode(ServerOutcome::ConfigRefused);
        return result;
    }
    result.reason.clear();
    if (!LoadTls(&result.reason)) {
        result.stage = StartResult::ConfigRefused;
        result.exitCode = ServerExitCode(ServerOutcome::ConfigRefused);
        return result;
    }
    ReportUnwritableFolder(m_parts.context.programFolder);
    // Builds go on without records when there can be none; the event line says why.
    if (!m_parts.context.programFolder.isEmpty())
        m_parts.records.Open(m_parts.context.programFolder, m_folderLock.IsLocked());
    if (const QString notice = UnsignedClientNotice(m_parts.context.clientProgramPath); !notice.isEmpty())
        AddEvent(notice, true, EventPriority::Warning);
    return result;
}

bool CServerRuntime::LoadTls(QString* reason)
{
    QString certificatePath;
    QString keyPath;
    const char* needer = "TlsPort";
    {
        std::lock_guard lock(Lock());
        const bool web = m_parts.config.HttpPort != 0 && m_parts.config.HttpTls != 0;
        if (m_parts.config.TlsPort == 0 && !web)
            return true;
        if (m_parts.config.TlsPort == 0)
            needer = "HttpTls";
        certificatePath = QFile::decodeName(m_parts.config.TlsCertificate);
        keyPath = QFile::decodeName(m_parts.config.TlsKey);
    }
    const QDir folder(m_parts.context.programFolder);
    const auto read = [&](const QString& given, const char* what, QByteArray* content) {
        if (given.isEmpty()) {
            *reason = QStringLiteral("%1 needs %2 (a PEM file)").arg(QLatin1String(needer), QLatin1String(what));
            return false;
        }
        QFile file(folder.absoluteFilePath(given));
        if (!file.open(QIODevice::ReadOnly)) {
            *reason =
                QStringLiteral("cannot load %1 %2: %3").arg(QLatin1String(what), file.fileName(), file.errorString());
            return false;
        }
        *content = file.readAll();
        return true;
    };
    QByteArray certificateText;
    QByteArray keyText;
    if (!read(certificatePath, "TlsCertificate", &certificateText) || !read(keyPath, "TlsKey", &keyText))
        return false;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateText, QSsl::Pem);
    if (chain.isEmpty()) {
        *reason = QStringLiteral("cannot load TlsCertificate %1: no PEM certificate in it")
                      .arg(folder.absoluteFilePath(certificatePath));
        return false;
    }
    QSslKey key;
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(keyText, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    sodium_memzero(keyText.data(), size_t(keyText.size()));
    if (key.isNull()) {
        *reason = QStringLiteral("cannot load TlsKey %1: no unencrypted PEM private key in it")
                      .arg(folder.absoluteFilePath(keyPath));
        return false;
    }
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setLocalCertificateChain(chain);
    m_tls.setPrivateKey(key);
    // Clients are not asked for certificates: they log in with their password.
    m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return true;
}

StartResult CServerRuntime::Listen()
{
    StartResult result;
    int port = 0;
    int tlsPort = 0;
    int maxConnections = 0;
    QHostAddress address(QHostAddress::Any);
    {
        std::lock_guard lock(Lock());
        port = m_parts.config.Port;
        tlsPort = m_parts.config.TlsPort;
        maxConnections = m_parts.config.MaxConnections;
        if (*m_parts.config.ListenAddress != '\0')
            address.setAddress(QString::fromLatin1(m_parts.config.ListenAddress));
    }
    m_listener.SetMaxConnections(maxConnections);
    m_listener.SetAddress(address);
    // Port=0 beside a TlsPort: only the TLS listener.
    if ((port != 0 || tlsPort == 0) && !m_listener.StartListening(port)) {
        result.stage = StartResult::ListenFailed;
        result.exitCode = ServerExitCode(ServerOutcome::ListenFailed);
        result.reason = QStringLiteral("cannot listen on port %1: %2").arg(port).arg(m_listener.ListenError());
        return result;
    }
    if (tlsPort != 0) {
        m_parts.context.tlsPort = tlsPort;
        if (!m_listener.StartTlsListening(tlsPort, m_tls)) {
            result.stage = StartResult::ListenFailed;
            result.exitCode = ServerExitCode(ServerOutcome::ListenFailed);
            result.reason =
                QStringLiteral("cannot listen on TLS port %1: %2").arg(tlsPort).arg(m_listener.ListenError());
        }
    }
    if (result.Ok() && !StartWeb(&result.reason)) {
        result.stage = StartResult::ListenFailed;
        result.exitCode = ServerExitCode(ServerOutcome::ListenFailed);
    }
    if (result.Ok())
        m_notify.Ready();
    return result;
}

bool CServerRuntime::StartWeb(QString* reason)
{
    int port = 0;
    bool tls = false;
    QHostAddress address(QHostAddress::LocalHost);
    {
        std::lock_guard lock(Lock());
        port = m_parts.config.HttpPort;
        tls = m_parts.config.HttpTls != 0;
        if (*m_parts.config.HttpAddress != '\0')
            address.setAddress(QString::fromLatin1(m_parts.config.HttpAddress));
    }
    if (port == 0 || m_web)
        return true;
    if (!address.isLoopback() && !tls)
        AddEvent(QStringLiteral("The web page listens on %1 without HttpTls=1: passwords would cross the network in "
                                "clear")
                     .arg(address.toString()),
                 true, EventPriority::Warning);
    auto web = std::make_unique<CWebServer>(m_parts);
    web->SetMetrics([this] { return PrometheusText(m_parts); });
    QString error;
    if (!web->Start(address, quint16(port), tls ? std::optional<QSslConfiguration>(m_tls) : std::nullopt, &error)) {
        *reason = QStringLiteral("cannot listen on HTTP port %1: %2").arg(port).arg(error);
        AddEvent(QStringLiteral("Cannot start the web page: %1").arg(*reason), true, EventPriority::Error);
        return false;
    }
    AddEvent(QStringLiteral("Web page on %1://%2:%3/")
                 .arg(tls ? QStringLiteral("https") : QStringLiteral("http"),
                      address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + address.toString() + ']'
                                                                          : address.toString())
                 .arg(web->Port()),
             true);
    m_web = std::move(web);
    return true;
}

void CServerRuntime::Reload()
{
    if (m_bShutDown)
        return;
    m_notify.Reloading();
    const auto ready = qScopeGuard([this] { m_notify.Ready(); });
    QString error;
    ReloadSummary summary;
    if (!m_parts.config.ReloadServerConfig(&error, &summary)) {
        AddEvent(QStringLiteral("Settings not reloaded, the running ones stay: %1").arg(error), true,
                 EventPriority::Error);
        return;
    }
    AddEvent(summary.Text(), true);
    if (!summary.RestartKeys.isEmpty())
        AddEvent(QStringLiteral("Changed settings that take effect at the next start: %1")
                     .arg(summary.RestartKeys.join(QStringLiteral(", "))),
                 true);
}

void CServerRuntime::StopServing()
{
    if (m_bStopped)
        return;
    m_bStopped = true;
    // The builds end first and tell their clients so; only then do the connections close.
    m_parts.builds.StopAllBuilds();
    m_parts.builds.WaitForBuilds(BuildStopWaitMs);
    m_web.reset();
    m_listener.StopAllConnections();
    m_parts.context.running = false;
    // After the builds' last records.
    m_parts.records.Close();
}

int CServerRuntime::Shutdown(const std::function<void()>& beforeLogClose)
{
    if (m_bShutDown)
        return ServerExitCode(m_saveError.isEmpty() ? ServerOutcome::Stopped : ServerOutcome::SaveFailed);
    m_bShutDown = true;
    m_notify.Stopping();
    AddEvent(QStringLiteral("Server stopping"), true);
    StopServing();
    if (beforeLogClose)
        beforeLogClose();
    AddEvent(QStringLiteral("Server stopped"), true);
    EventLog::Instance().CloseLogFile();
    ServerConfig& config = m_parts.config;
    bool modified = false;
    {
        std::lock_guard lock(Lock());
        modified = config.ConfigModified;
    }
    // A lost save loses the last-build records: a service manager must see it. The save takes
    // the lock itself, so that plain passwords are hashed without it.
    const bool saved = !modified || config.SaveServerConfig();
    // After the last write: a server started on the folder from now on finds it as this one left it.
    m_folderLock.Unlock();
    if (!saved) {
        m_saveError = QStringLiteral("cannot save the settings file %1").arg(config.IniPath());
        return ServerExitCode(ServerOutcome::SaveFailed);
    }
    return ServerExitCode(ServerOutcome::Stopped);
}

} // namespace ryx
