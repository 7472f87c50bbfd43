#include "client/core/clientconfig.h"

#include "common/settings/settingsstore.h"
#include "common/util/utils.h"
#include "common/util/versioninfo.h"

#include <QFile>

#include <algorithm>

namespace ryx {

ClientConfig& TheClientConfig()
{
    static ClientConfig config;
    return config;
}

void InitClientPaths(ClientConfig& config, const QString& dataFolder)
{
    MakeIniPath(config.SettingsFile, "RyxClient");
    CopyCut(config.ProgramFolder, ProgramFolder().toLocal8Bit().constData(), sizeof config.ProgramFolder);
    CopyCut(config.DataFolder, config.ProgramFolder, sizeof config.DataFolder);
    if (dataFolder.isEmpty())
        return;
    QString folder = dataFolder;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    CopyCut(config.DataFolder, QFile::encodeName(folder).constData(), sizeof config.DataFolder);
    CopyCut(config.SettingsFile, QFile::encodeName(folder + QStringLiteral("RyxClient.ini")).constData(),
            sizeof config.SettingsFile);
}

void LoadClientConfig(ClientConfig& config)
{
    SettingsStore store;
    store.SetIniFile(config.SettingsFile, 0);
    store.GetString(config.Server, ClientSection, "Server", sizeof config.Server, "");
    config.Port = store.GetInt(ClientSection, "Port", DefaultPort);
    if (config.Port < 1)
        config.Port = DefaultPort;
    config.WriteLog = store.GetBool(ClientSection, "WriteLog", 0);
    config.AutoUpdate = store.GetBool(ClientSection, "AutoUpdate", 0);
    store.GetString(config.UserLogin, ClientSection, "UserLogin", sizeof config.UserLogin, "");
    store.GetProtectedString(config.UserPassword, ClientSection, "UserPassword", sizeof config.UserPassword, "");
    store.GetString(config.MainProject, ClientSection, "MainProject", sizeof config.MainProject, "");
    config.Tls = store.GetBool(ClientSection, "Tls", 0);
    store.GetString(config.TlsCaFile, ClientSection, "TlsCaFile", sizeof config.TlsCaFile, "");
    char pin[sizeof config.TlsFingerprint] = {};
    store.GetString(pin, ClientSection, "TlsFingerprint", sizeof pin, "");
    // A pin that is no fingerprint matches no certificate: it is kept as it is and fails.
    const QByteArray normal = NormalFingerprint(pin);
    CopyCut(config.TlsFingerprint, normal.isEmpty() ? pin : normal.constData(), sizeof config.TlsFingerprint);
}

QByteArray NormalFingerprint(const QByteArray& text)
{
    QByteArray hex = text.trimmed().toLower();
    const bool colons = hex.contains(':');
    if (colons) {
        // Colons, when used, stand between every pair.
        const QByteArrayList pairs = hex.split(':');
        if (pairs.size() != 32 || std::any_of(pairs.cbegin(), pairs.cend(), [](const QByteArray& p) { return p.size() != 2; }))
            return {};
        hex = pairs.join();
    }
    if (hex.size() != 64 ||
        !std::all_of(hex.cbegin(), hex.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return {};
    return hex;
}

QByteArray ShownFingerprint(const QByteArray& digest)
{
    return digest.toHex(':').toUpper();
}

namespace {

// The file holds the stored password: it is the owner's alone, a new one and an older, wider one.
void OpenOwnerOnly(SettingsStore& store, const ClientConfig& config)
{
    const QString path = QFile::decodeName(config.SettingsFile);
    if (QFile::exists(path))
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    store.SetOwnerOnly(true);
    store.SetIniFile(config.SettingsFile, 0);
}

} // namespace

void SaveClientConfig(const ClientConfig& config)
{
    SettingsStore store;
    OpenOwnerOnly(store, config);
    store.WriteString(ClientSection, "Server", config.Server);
    store.WriteInt(ClientSection, "Port", config.Port);
    store.WriteInt(ClientSection, "WriteLog", config.WriteLog ? 1 : 0);
    store.WriteInt(ClientSection, "AutoUpdate", config.AutoUpdate ? 1 : 0);
    store.WriteString(ClientSection, "UserLogin", config.UserLogin);
    store.WriteProtectedString(ClientSection, "UserPassword", config.UserPassword);
    store.WriteString(ClientSection, "MainProject", config.MainProject);
}

void SaveMainProject(const ClientConfig& config)
{
    SettingsStore store;
    OpenOwnerOnly(store, config);
    store.WriteString(ClientSection, "MainProject", config.MainProject);
}

} // namespace ryx
