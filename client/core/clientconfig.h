#pragma once
// The client's one set of settings (RyxClient.ini, section "Client") and the paths kept beside it.

#include <QString>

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

// Fills the stored fields from config.SettingsFile; a missing file or key gives the default.
void LoadClientConfig(ClientConfig& config);
// Writes every stored field in the file's key order, the password protected.
void SaveClientConfig(const ClientConfig& config);
// Writes "MainProject" alone.
void SaveMainProject(const ClientConfig& config);

} // namespace ryx
