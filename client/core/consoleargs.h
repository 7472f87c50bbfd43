#pragma once
// The console client's command line: long options beside the compact words of the About box
// (which keep their meaning), the ways of giving the password, and the choices of the run
// (--update, --list, --wait, the time limits), and the requests of a newer client (--history,
// --log, --follow, --cancel), which take their PROJECT and NUMBER as their own words.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace ryx {

struct ClientConfig;

inline constexpr int DefaultIdleSeconds = 120;
inline constexpr int DefaultWaitSeconds = 5;
inline constexpr int MaxTimeoutSeconds = 1000000;
inline constexpr int DefaultHistoryLimit = 20;
inline constexpr int MaxHistoryLimit = 100000;
// The environment variable that gives the password when the command line does not.
inline constexpr char PasswordVariable[] = "RYX_PASSWORD";

struct ConsoleArgs
{
    // One change of the settings, in the order given on the command line.
    enum class Kind
    {
        Word,           // a compact word (-A, -u, -p, -sa, -sp, a project) as typed
        Server,         // --server
        Port,           // --port, already checked to be 1..65535
        User,           // --user
        Project,        // --project
        Auto,           // --auto
        Password,       // --password-file: the file's first line
        Tls,            // --tls
        TlsCaFile,      // --tls-ca-file (implies --tls)
        TlsFingerprint, // --tls-fingerprint, as NormalFingerprint gives it (implies --tls)
    };
    struct Setting
    {
        Kind kind;
        QByteArray value;
    };

    // A request of a newer client instead of a build.
    enum class Request
    {
        None,
        History, // --history [PROJECT] [--limit N] [--json]
        Log,     // --log PROJECT [NUMBER]
        Follow,  // --follow PROJECT
        Cancel,  // --cancel PROJECT
    };

    bool help = false;
    bool version = false;
    bool update = false;
    bool list = false;
    int timeoutSeconds = 0; // 0: no limit
    int idleSeconds = DefaultIdleSeconds;
    int waitSeconds = 0; // 0: a busy project ends the run
    Request request = Request::None;
    QByteArray requestProject; // empty: --history of every project
    int logNumber = 0;         // 0: the newest build's log
    int historyLimit = DefaultHistoryLimit;
    bool json = false;
    bool progress = false; // --progress: the download's progress on standard error, terminal or not
    QList<Setting> settings;
    int compactWords = 0;
    // A usage error in words; the other fields are then not to be used.
    QString error;
    // Things worth saying that do not stop the run (a password file others can read).
    QStringList warnings;
};

// The option that asks for `request` ("--history"); empty for None.
QString RequestOption(ConsoleArgs::Request request);

// Reads the program's arguments after its name ("--console" among them is skipped).
ConsoleArgs ParseConsoleArgs(const QStringList& args);

// Applies the settings over a loaded configuration in their order, as ParseClientCommandLine
// does for the compact words (AutoRun starts at 0). The password: the last -p or
// --password-file given, else `environmentPassword` when not empty, else the stored one.
// True when the run has a password from one of these; false when it has none.
bool ApplyConsoleArgs(const ConsoleArgs& args, ClientConfig& config, const QByteArray& environmentPassword);

// Asks for a password on the terminal of standard input without echo, the prompt on standard
// error. False, with nothing asked, when standard input is not a terminal.
bool PromptForPassword(const QString& prompt, QByteArray& password);

} // namespace ryx
