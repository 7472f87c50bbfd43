/*
 * Keeps the client's settings in one fixed-size struct and moves them between memory and the INI
 * file. A single table, ClientKeys, ties each key to its field, and loading, saving, lookup and
 * the list of names all walk it, so a new setting is mostly a new table row. InitClientPaths has
 * to run before LoadClientConfig or a save, because both take the file's path from the struct. The
 * savers differ only in which keys they pick; keys marked as never written are skipped by all of
 * them. Fingerprints are brought to one form as they are loaded.
 */
#include "client/core/clientconfig.h"

#include "common/settings/settingsstore.h"
#include "common/util/utils.h"
#include "common/util/versioninfo.h"

#include <QFile>

#include <sodium.h>

#include <algorithm>

namespace ryx {

// Built on the first call with the struct's own defaults; nothing is read from disk until
// LoadClientConfig.
ClientConfig& TheClientConfig()
{
    static ClientConfig config;
    return config;
}

void InitClientPaths(ClientConfig& config, const QString& dataFolder)
{
    MakeIniPath(config.SettingsFile, "RyxClient");
    CopyCut(config.ProgramFolder, ProgramFolder().toLocal8Bit().constData(), sizeof config.ProgramFolder);
    // The program folder is the default for the data; a given data folder replaces it below, but
    // never changes ProgramFolder, which the self-update needs.
    CopyCut(config.DataFolder, config.ProgramFolder, sizeof config.DataFolder);
    if (dataFolder.isEmpty())
        return;
    QString folder = dataFolder;
    // Users of DataFolder append file names directly, so it must end in "/": "/srv/ryx" becomes
    // "/srv/ryx/", and the settings file "/srv/ryx/RyxClient.ini".
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    CopyCut(config.DataFolder, QFile::encodeName(folder).constData(), sizeof config.DataFolder);
    CopyCut(config.SettingsFile, QFile::encodeName(folder + QStringLiteral("RyxClient.ini")).constData(),
            sizeof config.SettingsFile);
}

namespace {

// Describes one key of the "Client" section. A Bool gets its upper limit of 1 here; other limits,
// like the port's, are set by the caller.
KeyInfo ClientKey(const char* name, KeyType type, int defaultNumber, const char* help)
{
    KeyInfo info;
    info.section = ClientSection;
    info.name = name;
    info.type = type;
    info.defaultNumber = defaultNumber;
    if (type == KeyType::Bool)
        info.max = 1;
    info.help = help;
    return info;
}

// Works on a copy, so it can wrap a ClientKey call in the table. The key is still loaded; only
// WriteKeys passes it over.
KeyInfo ReadOnly(KeyInfo info)
{
    info.written = Written::Never;
    return info;
}

} // namespace

const std::vector<BoundKey<ClientConfig>>& ClientKeys()
{
    using C = ClientConfig;
    // Built once and never changed afterwards, so pointers into it, like those FindClientKey hands
    // out, stay valid for the whole run. The order of the rows is the order in which keys are
    // written.
    static const std::vector<BoundKey<C>> table = [] {
        KeyInfo port = ClientKey("Port", KeyType::Int, DefaultPort, "the server's TCP port");
        // With OutOfRange::Default a stored port of 0 is replaced by DefaultPort instead of being
        // moved to the nearest limit.
        port.min = 1;
        port.outOfRange = OutOfRange::Default;
        BoundKey<C> fingerprint = keys::Text(
            &C::TlsFingerprint,
            ReadOnly(ClientKey("TlsFingerprint", KeyType::Text, 0,
                               "without a TlsCaFile: the server certificate's pinned SHA-256 fingerprint (hex, "
                               "colons allowed)")));
        // A pin that is no fingerprint matches no certificate: it is kept as it is and fails.
        fingerprint.setText = [set = fingerprint.setText](C& config, const QByteArray& pin) {
            // An empty TlsFingerprint means that no pin is set, and the check then falls back to
            // the system's authorities. A mistyped pin must therefore not turn into an empty one.
            const QByteArray normal = NormalFingerprint(pin);
            set(config, normal.isEmpty() ? pin : normal);
        };
        return std::vector<BoundKey<C>>{
            keys::Text(&C::Server, ClientKey("Server", KeyType::Text, 0, "host name or address of the build server")),
            keys::Number(&C::Port, port),
            keys::Number(&C::WriteLog,
                         ClientKey("WriteLog", KeyType::Bool, 0, "1: events are also appended to RyxServer.log")),
            keys::Number(&C::AutoUpdate, ClientKey("AutoUpdate", KeyType::Bool, 0,
                                                   "1: a newer client the server offers is fetched without asking")),
            keys::Text(&C::UserLogin, ClientKey("UserLogin", KeyType::Text, 0, "the login sent to the server")),
            keys::Text(&C::UserPassword, ClientKey("UserPassword", KeyType::ProtectedText, 0,
                                                   "its password, stored protected with a per-user key "
                                                   "(~/.local/share/ryx/protect.key); a plain one is accepted")),
            keys::Text(&C::MainProject, ClientKey("MainProject", KeyType::Text, 0,
                                                  "the project preselected in the list, and built with -A")),
            keys::Number(&C::Tls,
                         ReadOnly(ClientKey("Tls", KeyType::Bool, 0, "1: connect with TLS (to the server's TlsPort)"))),
            keys::Text(&C::TlsCaFile, ReadOnly(ClientKey("TlsCaFile", KeyType::Text, 0,
                                                         "check the server's certificate against the authority "
                                                         "certificates (PEM) in this file"))),
            fingerprint,
            keys::Text(&C::WindowGeometry,
                       ClientKey("WindowGeometry", KeyType::Text, 0,
                                 "the window's place and size as it was closed (Qt's saved geometry, base64)")),
            keys::Text(&C::WindowState, ClientKey("WindowState", KeyType::Text, 0,
                                                  "the sizes of its panes and bars (Qt's saved state, base64)")),
            keys::Text(&C::UpdateKey,
                       ReadOnly(ClientKey("UpdateKey", KeyType::Text, 0,
                                          "the public key (64 hex digits, from RyxServer --make-update-key) that "
                                          "signs the updates; set: only a signed update is swapped in"))),
        };
    }();
    return table;
}

const KeyInfo* FindClientKey(const char* section, const char* name)
{
    // Holds pointers into the static table, gathered on the first call.
    static const std::vector<const KeyInfo*> infos = Infos(ClientKeys());
    return FindKey(infos, section, name);
}

QString ClientKeyNames()
{
    QStringList names;
    for (const BoundKey<ClientConfig>& key : ClientKeys())
        names << QLatin1String(key.info.name);
    return names.join(QLatin1String(", "));
}

void LoadClientConfig(ClientConfig& config)
{
    SettingsStore store;
    store.SetIniFile(config.SettingsFile);
    for (const BoundKey<ClientConfig>& key : ClientKeys()) {
        const KeyInfo& info = key.info;
        if (info.IsNumber()) {
            const int value = info.type == KeyType::Bool ? store.GetBool(info.section, info.name, info.defaultNumber)
                                                         : store.GetInt(info.section, info.name, info.defaultNumber);
            // Normal applies the key's limits, so the fields hold usable numbers whatever the file
            // says.
            key.setNumber(config, info.Normal(value));
            continue;
        }
        // Each text read with its own field's capacity, so a longer value never spills over.
        QByteArray text(info.max + 1, '\0');
        if (info.type == KeyType::ProtectedText)
            store.GetProtectedString(text.data(), info.section, info.name, int(text.size()), "");
        else
            store.GetString(text.data(), info.section, info.name, int(text.size()), "");
        // Copies up to the first zero byte, which leaves out the unused rest of the buffer.
        key.setText(config, QByteArray(text.constData()));
        // The buffer may have held the plain password. sodium_memzero is used because a memset
        // just before the release may be optimized away.
        sodium_memzero(text.data(), size_t(text.size()));
    }
}

// Accepts 64 hex digits, or 32 pairs joined by 31 colons, 95 characters in all. Upper case and
// blanks around the text are fine; anything else gives an empty result.
QByteArray NormalFingerprint(const QByteArray& text)
{
    QByteArray hex = text.trimmed().toLower();
    const bool colons = hex.contains(':');
    if (colons) {
        // Colons, when used, stand between every pair.
        const QByteArrayList pairs = hex.split(':');
        // Checked before the colons are removed: "abc:d" in place of "ab:cd" would otherwise join
        // to the same digits and pass.
        if (pairs.size() != 32 ||
            std::any_of(pairs.cbegin(), pairs.cend(), [](const QByteArray& p) { return p.size() != 2; }))
            return {};
        hex = pairs.join();
    }
    // Both forms end here, so pairs that hold something other than hex digits are refused as well.
    if (hex.size() != 64 ||
        !std::all_of(hex.cbegin(), hex.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return {};
    return hex;
}

// Takes the raw digest bytes, not hex text: the bytes AB and CD give "AB:CD".
QByteArray ShownFingerprint(const QByteArray& digest)
{
    return digest.toHex(':').toUpper();
}

namespace {

// The file holds the stored password: it is the owner's alone, a new one and an older, wider one.
void OpenOwnerOnly(SettingsStore& store, const ClientConfig& config)
{
    const QString path = QFile::decodeName(config.SettingsFile);
    // An existing file is narrowed to its owner before WriteKeys puts anything into it.
    if (QFile::exists(path))
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    store.SetOwnerOnly(true);
    store.SetIniFile(config.SettingsFile);
}

} // namespace

namespace {

// The keys written back that `pick` selects, in the file's order.
template <class Pick> void WriteKeys(const ClientConfig& config, Pick pick)
{
    SettingsStore store;
    OpenOwnerOnly(store, config);
    for (const BoundKey<ClientConfig>& key : ClientKeys()) {
        const KeyInfo& info = key.info;
        // Tested before `pick`, so no saver can write a read-only key, whatever it selects.
        if (info.written == Written::Never || !pick(key))
            continue;
        if (info.IsNumber()) {
            // A port of 0 typed for this run is written as it is; the next load replaces it.
            const int value = key.getNumber(config);
            store.WriteInt(info.section, info.name, info.type == KeyType::Bool ? info.Normal(value) : value);
        } else if (info.type == KeyType::ProtectedText) {
            // A named copy of the password, so that it can be wiped after the store has taken it.
            QByteArray text = key.getText(config);
            store.WriteProtectedString(info.section, info.name, text.constData());
            sodium_memzero(text.data(), size_t(text.size()));
        } else {
            store.WriteString(info.section, info.name, key.getText(config).constData());
        }
    }
}

} // namespace

void SaveClientConfig(const ClientConfig& config)
{
    WriteKeys(config, [](const BoundKey<ClientConfig>&) { return true; });
}

// Used when another project is selected. Other values changed only in memory, such as a login
// typed for this run, are not stored along with it.
void SaveMainProject(const ClientConfig& config)
{
    // The key is recognized by the field it is bound to, so its name is spelled in the table
    // alone.
    WriteKeys(config, [&config](const BoundKey<ClientConfig>& key) { return key.field(config) == config.MainProject; });
}

void SaveWindowLayout(const ClientConfig& config)
{
    WriteKeys(config, [&config](const BoundKey<ClientConfig>& key) {
        return key.field(config) == config.WindowGeometry || key.field(config) == config.WindowState;
    });
}

} // namespace ryx
