#pragma once
// The client's one set of settings (RyxClient.ini, section "Client") and the paths kept beside it.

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

    // Made once at start: RyxClient.ini in the program folder, and that folder with its "/".
    char SettingsFile[260] = {};
    char ProgramFolder[260] = {};
};

inline constexpr int DefaultPort = 27072;
inline constexpr char ClientSection[] = "Client";

// The process-wide configuration, owned by the application; interface thread only.
ClientConfig& TheClientConfig();

// Fills the paths from the running program (MakeIniPath "RyxClient", the program folder).
void InitClientPaths(ClientConfig& config);

// Fills the stored fields from config.SettingsFile; a missing file or key gives the default.
void LoadClientConfig(ClientConfig& config);
// Writes every stored field in the file's key order, the password protected.
void SaveClientConfig(const ClientConfig& config);
// Writes "MainProject" alone.
void SaveMainProject(const ClientConfig& config);

} // namespace ryx
