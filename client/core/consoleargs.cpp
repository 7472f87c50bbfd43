/*
 * Turns the arguments of console mode into a ConsoleArgs, applies that to a ClientConfig, and can
 * ask for a password on the terminal. ParseConsoleArgs looks long options up in a table, keeps the
 * connection and project settings as a list in the order given, and stops at the first error. A
 * failed parse still returns what was read so far, so the error text has to be looked at before
 * the rest is used. ApplyConsoleArgs then replays the list onto the config, which lets a later
 * setting override an earlier one. PromptForPassword stands apart and shares the saved terminal
 * state with a signal handler, so that Ctrl+C at the prompt does not leave echo off.
 */
#include "client/core/consoleargs.h"

#include "client/core/clientconfig.h"
#include "client/core/commandline.h"
#include "common/util/text.h"
#include "common/util/utils.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>

#include <termios.h>
#include <unistd.h>

namespace ryx {

namespace {

using Kind = ConsoleArgs::Kind;

// Decides how ParseConsoleArgs reads an option's value and which check the value goes through.
enum class Takes
{
    // A value after "=" is an error here, except for --wait, which is handled before that check.
    Nothing,
    Seconds,   // --timeout, --idle-timeout
    Text,      // a value that must not be empty
    PortValue, // --port
    File,      // --password-file
    Count,     // --limit
    OwnWords,  // --history, --log, --follow, --cancel: PROJECT (and NUMBER) as their own words
};

// One row per long option. For an OwnWords option it only counts whether `needs` is null: null
// makes the project optional, and the error text comes from TakeRequest.
struct LongOption
{
    const char* name;
    Takes takes;
    const char* needs; // "needs ..." when the value is missing
};

// A row alone only makes an option known. A Takes::Nothing option also needs its branch in
// ParseConsoleArgs, or it is accepted without effect, as --console is.
constexpr LongOption LongOptions[] = {
    {"--console", Takes::Nothing, nullptr},
    {"--update", Takes::Nothing, nullptr},
    {"--list", Takes::Nothing, nullptr},
    {"--help", Takes::Nothing, nullptr},
    {"--version", Takes::Nothing, nullptr},
    {"--auto", Takes::Nothing, nullptr},
    {"--wait", Takes::Nothing, nullptr}, // its interval only as --wait=SECONDS
    {"--timeout", Takes::Seconds, "a number of seconds"},
    {"--idle-timeout", Takes::Seconds, "a number of seconds"},
    {"--server", Takes::Text, "a host name or address"},
    {"--port", Takes::PortValue, "a port number"},
    {"--user", Takes::Text, "a login"},
    {"--project", Takes::Text, "a project name"},
    {"--password-file", Takes::File, "a file name"},
    {"--tls", Takes::Nothing, nullptr},
    {"--tls-ca-file", Takes::Text, "a file name"},
    {"--tls-fingerprint", Takes::Text, "a SHA-256 fingerprint"},
    {"--history", Takes::OwnWords, nullptr}, // PROJECT optional
    {"--log", Takes::OwnWords, "a project name"},
    {"--follow", Takes::OwnWords, "a project name"},
    {"--cancel", Takes::OwnWords, "a project name"},
    {"--limit", Takes::Count, "a number of builds"},
    {"--json", Takes::Nothing, nullptr},
    {"--progress", Takes::Nothing, nullptr},
};

using Request = ConsoleArgs::Request;

// Ties requests to their options in both directions, for TakeRequest and RequestOption. An
// OwnWords option without a row here would stay Request::None in TakeRequest and be refused as
// "given twice" on its first use.
constexpr struct
{
    Request request;
    const char* option;
} RequestOptions[] = {
    {Request::History, "--history"},
    {Request::Log, "--log"},
    {Request::Follow, "--follow"},
    {Request::Cancel, "--cancel"},
};

// A password line is short; a longer read only guards against a wrong file.
constexpr qint64 MaxPasswordLine = 4096;

// Matches the whole name, case included, so abbreviations such as "--serv" are unknown. The
// pointer leads into the constant table and stays valid.
const LongOption* FindLongOption(const QString& name)
{
    for (const LongOption& option : LongOptions)
        if (name == QLatin1String(option.name))
            return &option;
    return nullptr;
}

// A whole number of seconds from `lowest` to MaxTimeoutSeconds; -1 when `text` is none.
int ParseSeconds(const QString& text, int lowest)
{
    bool ok = false;
    const int seconds = text.toInt(&ok, 10);
    // toInt accepts a leading plus, so it is refused separately. Callers pass 0 or 1 as `lowest`,
    // which keeps -1 free to mean failure.
    if (!ok || seconds < lowest || seconds > MaxTimeoutSeconds || text.startsWith(QLatin1Char('+')))
        return -1;
    return seconds;
}

// Returns the port, or -1 for text that is none. Signs and blanks fail the digit test, "70000"
// fails the range, and "99999999999" overflows toInt and clears `ok`.
int ParsePort(const QString& text)
{
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    return ok && port >= 1 && port <= 65535 ? port : -1;
}

// The first line of `path` without its line end.
bool ReadPasswordFile(const QString& path, ConsoleArgs& args, QByteArray& password)
{
    const QFileInfo info(path);
    QFile file(path);
    if (info.isDir()) {
        args.error = QStringLiteral("cannot read the password file %1: it is a folder").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        args.error = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return false;
    }
    // A line longer than MaxPasswordLine is read only up to that many bytes. The bytes are kept as
    // they are, with no change of encoding.
    password = file.readLine(MaxPasswordLine);
    // An empty file and a failed read both give an empty line; only the file's error state tells
    // them apart.
    if (file.error() != QFileDevice::NoError) {
        args.error = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return false;
    }
    // The order matters for a file with Windows line ends: "abc\r\n" first loses "\n", and only
    // then does "\r" stand at the end to be removed.
    if (password.endsWith('\n'))
        password.chop(1);
    if (password.endsWith('\r'))
        password.chop(1);
    // Only a regular file is checked, so a pipe given as the password file brings no warning. The
    // warning does not stop the run.
    if (info.isFile() && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
        args.warnings << QStringLiteral("the password file %1 can be read by others (chmod 600 it)").arg(path);
    return true;
}

// Returns a copy of the result with the error set, so that ParseConsoleArgs can fail in one
// statement. SetError does the same for helpers that return bool.
ConsoleArgs Fail(ConsoleArgs& args, const QString& text)
{
    args.error = text;
    return args;
}

bool SetError(ConsoleArgs& args, const QString& text)
{
    args.error = text;
    return false;
}

// A request's own word: neither an option nor a compact word ("-uanna", "/A").
bool IsOwnWord(const QString& word)
{
    return !word.isEmpty() && !word.startsWith(QLatin1Char('-')) && !word.startsWith(QLatin1Char('/'));
}

// Reads a request option and its PROJECT (after "=" or as the next word) and, for --log, a
// NUMBER as the word after that.
bool TakeRequest(const QStringList& args, qsizetype& i, const LongOption& option, const QString* value,
                 ConsoleArgs& result)
{
    const QString name = QLatin1String(option.name);
    Request request = Request::None;
    for (const auto& row : RequestOptions)
        if (name == QLatin1String(row.option))
            request = row.request;
    // This test comes before the next one so that a repeated option gets its own message; any
    // other second request is a conflict.
    if (result.request == request)
        return SetError(result, QStringLiteral("%1 is given twice").arg(name));
    if (result.request != Request::None)
        return SetError(result,
                        QStringLiteral("%1 and %2 do not go together").arg(RequestOption(result.request), name));
    result.request = request;
    QString project;
    // `value` is null without "=", and only then may the next word be the project. For "--log app
    // 12" the index moves on to "app" here and to "12" below, so the caller's loop does not read
    // them again.
    if (value != nullptr)
        project = *value;
    else if (i + 1 < args.size() && IsOwnWord(args[i + 1]))
        project = args[++i];
    // "--history" alone is accepted, but "--history=" is not: an "=" promises a name.
    if (project.isEmpty() && (value != nullptr || option.needs != nullptr))
        return SetError(result, QStringLiteral("%1 needs a project name").arg(name));
    result.requestProject = project.toLocal8Bit();
    // Only --log looks for a number. In "--follow app 5" the 5 goes back to the main loop and
    // becomes a compact word.
    if (request == Request::Log && i + 1 < args.size() && IsOwnWord(args[i + 1])) {
        const QString number = args[++i];
        // Starting from false for a leading plus skips toInt, which would accept the sign. With
        // "--log app x" the x counts as the number and is refused.
        bool ok = !number.startsWith(QLatin1Char('+'));
        result.logNumber = ok ? number.toInt(&ok, 10) : 0;
        if (!ok || result.logNumber < 1)
            return SetError(result, QStringLiteral("--log takes PROJECT [NUMBER]: NUMBER is a build number from 1, "
                                                   "not \"%1\"")
                                        .arg(number));
    }
    return true;
}

} // namespace

// Gives an empty string for Request::None, which ParseConsoleArgs uses as its test for "no
// request".
QString RequestOption(ConsoleArgs::Request request)
{
    for (const auto& row : RequestOptions)
        if (row.request == request)
            return QLatin1String(row.option);
    return QString();
}

// Reads the words from left to right, then checks which options may stand together. Help and
// version do not end the reading, so a bad option after them is still an error.
ConsoleArgs ParseConsoleArgs(const QStringList& args)
{
    ConsoleArgs result;
    bool wait = false;
    bool limit = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("-h")) {
            result.help = true;
            continue;
        }
        // Words with a single dash, a slash or no prefix are kept unread for ApplyConsoleArgs. A
        // bare "--" does not come here; it fails as an unknown option.
        if (!arg.startsWith(QLatin1String("--"))) {
            result.settings.append({Kind::Word, arg.toLocal8Bit()});
            ++result.compactWords;
            continue;
        }
        // Only the first "=" splits, so "--user=a=b" gives the value "a=b".
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? arg : arg.left(equals);
        const LongOption* option = FindLongOption(name);
        if (option == nullptr)
            return Fail(result, QStringLiteral("unknown option %1").arg(arg));

        QString value = equals < 0 ? QString() : arg.mid(equals + 1);
        if (option->takes == Takes::OwnWords) {
            if (!TakeRequest(args, i, *option, equals < 0 ? nullptr : &value, result))
                return result;
            continue;
        }
        if (option->takes == Takes::Nothing) {
            // "--wait 30" does not take the 30: the default interval applies and the 30 becomes a
            // compact word. "--wait=" has an empty value, which ParseSeconds refuses.
            if (name == QLatin1String("--wait")) {
                wait = true;
                result.waitSeconds = equals < 0 ? DefaultWaitSeconds : ParseSeconds(value, 1);
                if (result.waitSeconds < 0)
                    return Fail(result, QStringLiteral("--wait=SECONDS takes a whole number of seconds from 1 to %1, "
                                                       "not \"%2\"")
                                            .arg(MaxTimeoutSeconds)
                                            .arg(value));
                continue;
            }
            if (equals >= 0)
                return Fail(result, QStringLiteral("%1 takes no value").arg(name));
            if (name == QLatin1String("--update"))
                result.update = true;
            else if (name == QLatin1String("--list"))
                result.list = true;
            else if (name == QLatin1String("--help"))
                result.help = true;
            else if (name == QLatin1String("--version"))
                result.version = true;
            else if (name == QLatin1String("--auto"))
                result.settings.append({Kind::Auto, {}});
            else if (name == QLatin1String("--tls"))
                result.settings.append({Kind::Tls, {}});
            else if (name == QLatin1String("--json"))
                result.json = true;
            else if (name == QLatin1String("--progress"))
                result.progress = true;
            continue;
        }

        // --name VALUE takes the next word unless that is another long option.
        if (equals < 0) {
            // A single dash does not stop the next word from being the value. A value that itself
            // starts with "--" has to be written with "=".
            if (i + 1 >= args.size() || args[i + 1].startsWith(QLatin1String("--")))
                return Fail(result, QStringLiteral("%1 needs %2").arg(name, QLatin1String(option->needs)));
            value = args[++i];
        }
        if (value.isEmpty())
            return Fail(result, QStringLiteral("%1 needs %2").arg(name, QLatin1String(option->needs)));
        switch (option->takes) {
        case Takes::Seconds: {
            // Zero is allowed here, unlike for --wait. An idle limit of 0 also skips the
            // comparison with the wait interval at the end.
            const int seconds = ParseSeconds(value, 0);
            if (seconds < 0)
                return Fail(result, QStringLiteral("%1 takes a whole number of seconds from 0 to %2, not \"%3\"")
                                        .arg(name)
                                        .arg(MaxTimeoutSeconds)
                                        .arg(value));
            (name == QLatin1String("--timeout") ? result.timeoutSeconds : result.idleSeconds) = seconds;
            break;
        }
        case Takes::Count: {
            bool ok = !value.startsWith(QLatin1Char('+'));
            result.historyLimit = ok ? value.toInt(&ok, 10) : 0;
            if (!ok || result.historyLimit < 1 || result.historyLimit > MaxHistoryLimit)
                return Fail(result, QStringLiteral("--limit takes a number of builds from 1 to %1, not \"%2\"")
                                        .arg(MaxHistoryLimit)
                                        .arg(value));
            limit = true;
            break;
        }
        case Takes::PortValue:
            if (ParsePort(value) < 0)
                return Fail(result,
                            QStringLiteral("--port takes a port number from 1 to 65535, not \"%1\"").arg(value));
            // The text is stored, not the number; ParsePort has made sure that it holds digits
            // only.
            result.settings.append({Kind::Port, value.toLatin1()});
            break;
        case Takes::File: {
            QByteArray password;
            // The file is read while parsing, so an unreadable one ends the parse with an error
            // before any setting reaches the config.
            if (!ReadPasswordFile(value, result, password))
                return result;
            result.settings.append({Kind::Password, password});
            break;
        }
        case Takes::Text:
            if (name == QLatin1String("--tls-fingerprint")) {
                // The normalized form is stored, and an empty one means that the text was refused.
                const QByteArray pin = NormalFingerprint(value.toLatin1());
                if (pin.isEmpty())
                    return Fail(result, QStringLiteral("--tls-fingerprint takes the 64 hex digits of a SHA-256 "
                                                       "fingerprint (colons allowed), not \"%1\"")
                                            .arg(value));
                result.settings.append({Kind::TlsFingerprint, pin});
                break;
            }
            if (name == QLatin1String("--tls-ca-file")) {
                result.settings.append({Kind::TlsCaFile, QFile::encodeName(value)});
                break;
            }
            // Whatever is neither --server nor --user ends up as the project, so a new Takes::Text
            // option needs its own branch above.
            result.settings.append({name == QLatin1String("--server") ? Kind::Server
                                    : name == QLatin1String("--user") ? Kind::User
                                                                      : Kind::Project,
                                    value.toLocal8Bit()});
            break;
        case Takes::Nothing:
        case Takes::OwnWords:
            break;
        }
    }
    // These checks wait until all words are read, because options may come in any order. The first
    // conflict found is the one reported.
    const QString request = RequestOption(result.request);
    if (!request.isEmpty() && (result.list || result.update))
        return Fail(result, QStringLiteral("%1 and %2 do not go together")
                                .arg(request, QLatin1String(result.list ? "--list" : "--update")));
    // Without --history both options are refused; when both are given, the message names --limit.
    if (result.request != Request::History && (limit || result.json))
        return Fail(result, QStringLiteral("%1 is for --history").arg(QLatin1String(limit ? "--limit" : "--json")));
    if (wait && !request.isEmpty())
        return Fail(result, QStringLiteral("--wait is for a build, not for %1").arg(request));
    if (result.list && result.update)
        return Fail(result, QStringLiteral("--list and --update do not go together"));
    if (wait && (result.list || result.update))
        return Fail(result, QStringLiteral("--wait is for a build, not for %1")
                                .arg(QLatin1String(result.list ? "--list" : "--update")));
    // The idle limit counts from the server's last word, and a waiting client says nothing.
    if (wait && result.idleSeconds > 0 && result.waitSeconds >= result.idleSeconds)
        return Fail(result, QStringLiteral("--wait=%1 must be shorter than the --idle-timeout of %2 s")
                                .arg(result.waitSeconds)
                                .arg(result.idleSeconds));
    return result;
}

// Returns whether there is a password to log in with. One from the arguments comes first, then the
// environment's, then the one already in `config`.
bool ApplyConsoleArgs(const ConsoleArgs& args, ClientConfig& config, const QByteArray& environmentPassword)
{
    // An automatic run already set in the config is dropped; only the arguments can turn it on
    // again.
    config.AutoRun = 0;
    bool given = false;
    int words = 0; // compact words read, at most MaxCommandWords as ever
    for (const ConsoleArgs::Setting& setting : args.settings) {
        const char* value = setting.value.constData();
        switch (setting.kind) {
        case Kind::Word: {
            // Compact words are split one setting at a time, not all together, so that they take
            // effect in their place among the long options. `words` carries the count across
            // settings to keep the limit a total.
            const QByteArray line = JoinCommandLine({QString::fromLocal8Bit(setting.value)});
            for (const QByteArray& word : CommandWords(line.constData(), MaxCommandWords - words)) {
                ++words;
                ApplyCommandWord(config, word.constData());
                given = given || IsPasswordWord(word.constData());
            }
            break;
        }
        case Kind::Server:
            CopyCut(config.Server, value, sizeof config.Server);
            break;
        case Kind::Port:
            config.Port = LeadingInt(value);
            break;
        case Kind::User:
            CopyCut(config.UserLogin, value, sizeof config.UserLogin);
            break;
        case Kind::Project:
            config.AutoRun = 1;
            CopyCut(config.AutoRunProject, value, sizeof config.AutoRunProject);
            break;
        case Kind::Auto:
            config.AutoRun = 1;
            // Clears the name left by the config or an earlier --project, so of --project and
            // --auto the later one decides.
            config.AutoRunProject[0] = '\0';
            break;
        case Kind::Password:
            CopyCut(config.UserPassword, value, sizeof config.UserPassword);
            // Set even if the file's first line was empty: the environment's password is then not
            // used, and the function returns true.
            given = true;
            break;
        case Kind::Tls:
            config.Tls = 1;
            break;
        case Kind::TlsCaFile:
            // A CA file or a fingerprint turns TLS on by itself, without --tls.
            config.Tls = 1;
            CopyCut(config.TlsCaFile, value, sizeof config.TlsCaFile);
            break;
        case Kind::TlsFingerprint:
            config.Tls = 1;
            CopyCut(config.TlsFingerprint, value, sizeof config.TlsFingerprint);
            break;
        }
    }
    if (!given && !environmentPassword.isEmpty()) {
        CopyCut(config.UserPassword, environmentPassword.constData(), sizeof config.UserPassword);
        given = true;
    }
    return given || config.UserPassword[0] != '\0';
}

namespace {

// The terminal's settings while the prompt has echo off, for a signal that ends the program.
termios g_savedTerminal;
// Set only after g_savedTerminal is filled and cleared only after the terminal is restored, so the
// handler does not apply unfilled settings. A signal handler may read this type.
volatile std::sig_atomic_t g_terminalSaved = 0;
constexpr int PromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Puts the terminal back, then lets the signal take its default effect. The signal is blocked
// while its handler runs, so the raised one arrives on return and ends the program, and the parent
// process sees that signal as the cause.
void RestoreTerminalAndDie(int signal)
{
    if (g_terminalSaved)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

// Returns false, with `password` and the terminal untouched, when standard input is not a
// terminal. Otherwise it returns true, also for an empty line, so the caller has to look at the
// password itself.
bool PromptForPassword(const QString& prompt, QByteArray& password)
{
    termios terminal;
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &terminal) != 0)
        return false;
    // The settings are saved before the handlers are installed, and those before echo goes off; a
    // signal at any point in between then finds something to restore.
    g_savedTerminal = terminal;
    g_terminalSaved = 1;
    struct sigaction action = {};
    action.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&action.sa_mask);
    struct sigaction previous[std::size(PromptSignals)];
    for (size_t i = 0; i < std::size(PromptSignals); ++i)
        ::sigaction(PromptSignals[i], &action, &previous[i]);
    termios silent = terminal;
    // Only echo is switched off, so the terminal's own line editing stays as it was. TCSAFLUSH
    // also drops input typed before the prompt.
    silent.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    // Echo is off before the prompt shows, so that nothing typed after it is echoed.
    const QByteArray text = prompt.toLocal8Bit();
    // The prompt goes to standard error, which keeps it out of the event lines on standard output.
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);

    // Byte by byte, so that nothing after the line is taken from standard input.
    password.clear();
    char c = 0;
    ssize_t got = 0;
    while ((got = ::read(STDIN_FILENO, &c, 1)) != 0) {
        if (got < 0) {
            // A signal handled elsewhere in the program can interrupt the read; that is not the
            // end of the line, so reading goes on.
            if (errno == EINTR)
                continue;
            break;
        }
        // The line end is not stored. At MaxPasswordLine bytes reading stops too, and the byte
        // just read is dropped.
        if (c == '\n' || password.size() >= MaxPasswordLine)
            break;
        password.append(c);
    }
    if (password.endsWith('\r'))
        password.chop(1);

    ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal);
    // Cleared while the prompt's handlers are still in place: a signal arriving now ends the
    // program without setting the terminal again.
    g_terminalSaved = 0;
    // Gives the signals back the handling they had before the prompt.
    for (size_t i = 0; i < std::size(PromptSignals); ++i)
        ::sigaction(PromptSignals[i], &previous[i], nullptr);
    // The typed line's end was not echoed.
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return true;
}

} // namespace ryx
