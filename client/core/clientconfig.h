#pragma once
// The client's one set of settings (RyxClient.ini, section "Client") and the paths kept beside it.

#include "common/settings/keytable.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace ryx {

struct ClientConfig
{
    char Server[101] = {};
    int Port = 27072;
    int AutoUpdate = 0;
    int WriteLog = 0;
    char UserLogin[40] = {};
    char UserPassword[40] = {};
    char MainProject[56] = {};
    // TLS: 1 connects with TLS; the server's certificate is checked against TlsCaFile when set,
    // else against the pinned TlsFingerprint when set, else against the system's authorities.
    int Tls = 0;
    char TlsCaFile[260] = {};
    char TlsFingerprint[100] = {}; // 64 lower-case hex digits, as NormalFingerprint gives them
    // The main window's place, size and panes as Qt saves them, in base64; empty: the first start.
    char WindowGeometry[1024] = {};
    char WindowState[1024] = {};
    // Set: a self-update swaps in only a program signed with the secret key of this Ed25519
    // public key (64 hex digits, from RyxServer --make-update-key). Never written by the client.
    char UpdateKey[100] = {};
    // Run-time only, never stored.
    int AutoRun = 0;
    char AutoRunProject[100] = {};

    // Made once at start: RyxClient.ini in the data folder, the program folder (where the
    // self-update swaps the program) and the data folder (RyxClient.ini and the log file; the
    // program folder unless --dir names another), each with its "/".
    char SettingsFile[260] = {};
    char ProgramFolder[260] = {};
    char DataFolder[260] = {};
};

inline constexpr int DefaultPort = 27072;
inline constexpr char ClientSection[] = "Client";

// The process-wide configuration, owned by the application; interface thread only.
ClientConfig& TheClientConfig();

// Fills the paths from the running program (MakeIniPath "RyxClient", the program folder), or
// with `dataFolder` when not empty: RyxClient.ini and the log file there.
void InitClientPaths(ClientConfig& config, const QString& dataFolder = {});

// A SHA-256 fingerprint as 64 lower-case hex digits, from hex with or without colons (blanks
// around allowed); empty when `text` is none.
QByteArray NormalFingerprint(const QByteArray& text);
// "AB:CD:..." as certificate tools show it.
QByteArray ShownFingerprint(const QByteArray& digest);

// The keys of section "Client", in the file's order; the loader and the savers walk them.
const std::vector<BoundKey<ClientConfig>>& ClientKeys();
// The key `name` of `section` ("Client"), or null.
const KeyInfo* FindClientKey(const char* section, const char* name);

// "Server, Port, ...": the key names, for --help.
QString ClientKeyNames();

// Fills the stored fields from config.SettingsFile; a missing file or key gives the default.
void LoadClientConfig(ClientConfig& config);
// Writes every stored field in the file's key order, the password protected.
void SaveClientConfig(const ClientConfig& config);
// Writes "MainProject" alone.
void SaveMainProject(const ClientConfig& config);
// Writes "WindowGeometry" and "WindowState" alone, as the window closes.
void SaveWindowLayout(const ClientConfig& config);

} // namespace ryx
