/*
 * Runs commands, looks up files, creates folder paths, and splits paths and texts into parts.
 * RunProcess starts a child, waits for it up to a limit and leaves one that is still running to a
 * background thread for collection. The path functions accept backslashes beside slashes, except
 * GetFileInfo, where only "/" separates. The token functions share one scanner that finds where a
 * token starts, and GetToken then finds its end. Results are mostly codes whose meaning differs
 * from function to function, so a caller must not treat them alike.
 */
#include "common/util/utils.h"

#include "common/util/spawnargs.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace ryx {

namespace {

// The limit in bytes for the text ExtractPathParts returns; anything beyond it is cut off the end.
constexpr int MaxPathText = 259;

int TextLength(const char* text)
{
    return text ? static_cast<int>(std::strlen(text)) : 0;
}

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

} // namespace

// Gives the index of the first match at or after `start`, or -1, also when `start` lies outside
// the text. The ending NUL is never searched.
int FindCharForward(int ch, const char* text, int start)
{
    const int length = TextLength(text);
    if (start < 0 || start >= length)
        return -1;
    for (int i = start; i < length; ++i) {
        // Bytes compare as signed values: 0xE9 is -23 here, so a caller passing 233 finds nothing.
        if (static_cast<signed char>(text[i]) == ch)
            return i;
    }
    return -1;
}

// Searches backwards from just before `limit`; 0 means the whole text, and a limit beyond the end
// finds nothing. In "a.b.c" a limit of 3 starts at index 2 and finds the dot at 1.
int FindCharBackward(int ch, const char* text, int limit)
{
    const int length = TextLength(text);
    if (length == 0 || limit > length)
        return -1;
    const int end = (limit == 0 || limit >= length) ? length : limit;
    for (int i = end - 1; i >= 0; --i) {
        if (static_cast<signed char>(text[i]) == ch)
            return i;
    }
    return -1;
}

// Each digit in `selector` asks for a part: 1 the folder with its separator, 2 the name, 3 the
// extension with its dot. Parts come in path order, whatever the order of the digits. For
// "C:\dir\a.tar.gz", "1" gives "C:\dir\", "2" gives "a.tar" and "3" gives ".gz".
QByteArray ExtractPathParts(const char* path, const char* selector)
{
    QByteArray result;
    if (path == nullptr || selector == nullptr)
        return result;
    const bool folder = std::strchr(selector, '1') != nullptr;
    const bool base = std::strchr(selector, '2') != nullptr;
    const bool extension = std::strchr(selector, '3') != nullptr;

    const int length = TextLength(path);
    // Without any separator this is -1, so that separator + 1 below is 0 and the name starts at
    // the beginning.
    const int separator =
        std::max({FindCharBackward('\\', path, 0), FindCharBackward('/', path, 0), FindCharBackward(':', path, 0)});
    int dot = FindCharBackward('.', path, 0);
    // A dot before the last separator belongs to a folder, as in "a.d/x". Setting it to the length
    // leaves the extension empty and lets the name run to the end.
    if (dot <= separator)
        dot = length;

    if (folder)
        result.append(path, separator + 1);
    if (base)
        result.append(path + separator + 1, dot - separator - 1);
    if (extension)
        result.append(path + dot, length - dot);
    result.truncate(MaxPathText);
    return result;
}

namespace {

// Windows-style wildcard match: "*" any run, "?" one character, everything else literal.
bool WildcardMatch(const char* pattern, const char* name)
{
    // `star` is the latest "*" and `resume` the place in the name where its run ends for now. On a
    // mismatch the run grows by one and matching restarts behind the star. "*.c" against "a.c.c"
    // first matches the inner ".c", finds more name left, and goes on until the last ".c" fits.
    // Going back to the latest star is enough, so no recursion is needed.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '?' || (*pattern != '*' && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run; any other remaining pattern character means the name was
    // too short.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

} // namespace

// Wildcards work in the last part of the path only; the folder before it is taken literally.
// Either output may be null, and both stay untouched when the result is false.
bool GetFileInfo(const char* path, unsigned long* size, QDateTime* lastWrite)
{
    if (path == nullptr || *path == '\0')
        return false;
    QFileInfo found;
    // Only "/" separates here: ":" and the backslash are part of a POSIX name.
    const char* slash = std::strrchr(path, '/');
    const QByteArray folder(path, slash ? static_cast<int>(slash - path) + 1 : 0);
    const QByteArray pattern(path + folder.size());
    if (pattern.contains('*') || pattern.contains('?')) {
        QDir dir(folder.isEmpty() ? QStringLiteral(".") : QString::fromUtf8(folder));
        // Sorting by name decides which file is taken when several match: the first one.
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo& entry : entries) {
            if (WildcardMatch(pattern.constData(), entry.fileName().toUtf8().constData())) {
                found = entry;
                break;
            }
        }
    } else {
        found = QFileInfo(QString::fromUtf8(path));
    }
    // Only files count: a folder of that name is no build output nor program file.
    if (!found.exists() || !found.isFile())
        return false;
    if (size)
        *size = static_cast<unsigned long>(found.size());
    if (lastWrite)
        *lastWrite = found.lastModified().toUTC();
    return true;
}

namespace {

// Collects a child left running by RunProcess, so that it never stays a zombie.
void ReapLater(pid_t pid)
{
    // The thread blocks until the child ends, however long that takes, while the caller goes on.
    // It is detached, so nobody has to join it.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

unsigned long ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return static_cast<unsigned long>(WEXITSTATUS(status));
    // A killed process must not read as a success: the shells' 128 + signal number.
    if (WIFSIGNALED(status))
        return 128ul + static_cast<unsigned long>(WTERMSIG(status));
    return 0;
}

// Waits at most `timeoutMs` (negative: without limit) for `pid` to end; true with its status when it did.
bool WaitForChild(pid_t pid, int timeoutSeconds, int* status)
{
    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the limit independent of changes to the system time.
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds);
    // Computed anew before each wait, so that signals interrupting it do not extend the limit. The
    // -1 for no limit is what poll takes as waiting forever.
    auto remainingMs = [&]() -> int {
        if (timeoutSeconds < 0)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    };

    // waitpid has no time limit, but a pidfd becomes readable when the process ends, so poll can
    // wait for it with one.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        for (;;) {
            pollfd entry{pidfd, POLLIN, 0};
            const int ready = poll(&entry, 1, remainingMs());
            if (ready > 0)
                break;
            if (ready == 0 || errno != EINTR) {
                // The child has not been collected here; RunProcess hands it to ReapLater.
                close(pidfd);
                return false;
            }
        }
        close(pidfd);
        // The process has ended, so this does not wait for it; it fetches the status and removes
        // the zombie.
        while (waitpid(pid, status, 0) < 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }

    // Kernels without pidfds: look again at growing intervals until the limit.
    long pauseNs = 1'000'000;
    for (;;) {
        const pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        const int left = remainingMs();
        if (left == 0)
            return false;
        // The pause never goes past the deadline. Pauses double from 1 ms up to 100 ms, which
        // finds short commands quickly without waking often for long ones.
        long nap = pauseNs;
        if (left > 0)
            nap = std::min<long>(nap, static_cast<long>(left) * 1'000'000);
        const timespec pause{0, nap};
        nanosleep(&pause, nullptr);
        pauseNs = std::min<long>(pauseNs * 2, 100'000'000);
    }
}

} // namespace

// Returns 0 once the command has started, whatever its outcome, and -1 when it could not start,
// with the error number in `exitCode`. A negative limit waits until the end and 0 does not wait at
// all. Passing the limit does not kill the command.
int RunProcess(const char* commandLine, int timeoutSeconds, const char* startFolder, unsigned long* exitCode,
               const char* environment)
{
    SpawnArgs args(commandLine, environment);
    if (args.IsEmpty()) {
        if (exitCode)
            *exitCode = EINVAL;
        return -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder changes in the child only; this process keeps its own.
    if (startFolder && *startFolder)
        posix_spawn_file_actions_addchdir_np(&actions, startFolder);

    posix_spawnattr_t attributes;
    InitSpawnAttributes(&attributes, false);

    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so errno is not consulted.
    const int error = posix_spawnp(&pid, args.Argv()[0], &actions, &attributes, args.Argv(), args.Envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        if (exitCode)
            *exitCode = static_cast<unsigned long>(error);
        return -1;
    }

    // Nothing is known about the outcome yet, so `exitCode` is left as it was.
    if (timeoutSeconds == 0) {
        ReapLater(pid);
        return 0;
    }
    int status = 0;
    // Stays the reported code when the wait ends without a status, which tells the caller that the
    // command may still be running.
    unsigned long code = StillActive;
    if (WaitForChild(pid, timeoutSeconds, &status))
        code = ExitCodeOf(status);
    else
        ReapLater(pid);
    if (exitCode)
        *exitCode = code;
    return 0;
}

namespace {

// 1 when `folder` is a folder, 2 when it was created here, 0 when it cannot be had.
int EnsureFolder(const char* folder)
{
    struct stat info;
    // stat follows symbolic links, so a link to a folder counts as a folder.
    if (stat(folder, &info) == 0)
        return S_ISDIR(info.st_mode) ? 1 : 0;
    if (mkdir(folder, 0777) == 0)
        return 2;
    // Created meanwhile by somebody else counts as created.
    if (errno == EEXIST && stat(folder, &info) == 0 && S_ISDIR(info.st_mode))
        return 2;
    return 0;
}

} // namespace

// Creates each missing folder from the left. Returns 1 when the last one was there already or
// nothing had to be made, 2 when it was created, 0 on failure and -4 for a network path without a
// folder below its share.
int CreateFolderPath(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 1;
    const int length = TextLength(path);
    // Cutting a longer path would make a different folder than the one asked for.
    if (length >= PATH_MAX - 1)
        return 0;

    if (path[0] == '\\' && path[1] == '\\') {
        QByteArray unc(path);
        if (!unc.endsWith('\\'))
            unc.append('\\');
        // The search starts at 3, behind the first character of the server name.
        // "\\srv\share\dir\" gives 5, 11 and 15; "\\srv\share\" has no third one and ends in -4.
        const int serverEnd = FindCharForward('\\', unc.constData(), 3);
        const int shareEnd = serverEnd < 0 ? -1 : FindCharForward('\\', unc.constData(), serverEnd + 1);
        const int folderEnd = shareEnd < 0 ? -1 : FindCharForward('\\', unc.constData(), shareEnd + 1);
        if (folderEnd < 0)
            return -4;
        // Network shares do not exist on this system: no folder below one can be made.
        return 0;
    }

    // Backslashes separate as slashes do; on this file system only "/" does, so the copy uses it.
    std::vector<char> text(path, path + length);
    std::replace(text.begin(), text.end(), '\\', '/');
    // With a separator at the end, the last folder goes through the loop like those before it.
    if (!IsSeparator(text.back()))
        text.push_back('/');
    text.push_back('\0');
    const int textLength = static_cast<int>(text.size()) - 1;

    // Starting at 1 passes over the leading "/" of an absolute path, as the root needs no
    // creating.
    int position = 1;
    int result = 1;
    while (position < textLength) {
        const int p = FindCharForward('/', text.data(), position);
        if (p < 0)
            break;
        const char before = text[p - 1];
        // A drive such as "D:" has nothing to create; elsewhere ":" is part of a POSIX name.
        const bool drive = p == 2 && before == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
        // A run of separators counts as its first one.
        if (!drive && before != '/') {
            // The text is cut here for the call so that EnsureFolder sees the path up to this
            // folder, then restored for the next one. "/a/b" leads to calls for "/a" and "/a/b".
            text[p] = '\0';
            result = EnsureFolder(text.data());
            text[p] = '/';
            // Folders created before the failure remain.
            if (result == 0)
                return 0;
        }
        // A name has at least one character, so the next separator worth finding is two places on.
        position = p + 2;
    }
    return result;
}

namespace {

// Differs from -1, so that FindToken can tell an unclosed quote from too few tokens.
constexpr int ScanFailed = -2;

bool IsQuote(char c)
{
    return c == '"' || c == '\'';
}

// Start of the n-th token, -1 when there are fewer, ScanFailed for an unclosed quote.
int ScanTokens(const char* text, const char* separators, int n, int quoteMode)
{
    // `n` counts from 1. In `a "b c" d` with quotes on, the tokens start at 0, 2 and 8; for a
    // quoted token that is the position of its opening quote.
    const int length = TextLength(text);
    int count = 0;
    bool inToken = false;
    char openQuote = 0;
    int j = 0;
    while (j <= length) {
        if (quoteMode && IsQuote(text[j]) && (!inToken || openQuote == 0)) {
            // The wanted token is returned before its closing quote is looked for, so an unclosed
            // quote fails the scan only when a later token is asked for.
            if (++count == n)
                return j < length ? j : -1;
            const char* close = std::strchr(text + j + 1, text[j]);
            if (close == nullptr)
                return ScanFailed;
            j = static_cast<int>(close - text) + 1;
            openQuote = 0;
        }
        if (inToken && openQuote != 0 && text[j] == openQuote) {
            ++j;
            openQuote = 0;
            inToken = false;
        }
        // strchr also finds the ending NUL of `separators`, so without the first test the end of
        // the text would count as a separator.
        if (text[j] != '\0' && std::strchr(separators, text[j]) != nullptr) {
            inToken = false;
        } else if (!inToken) {
            inToken = true;
            if (quoteMode && IsQuote(text[j]))
                openQuote = text[j];
            if (++count >= n)
                return j < length ? j : -1;
        }
        ++j;
    }
    return -1;
}

const char* SeparatorsOrDefault(const char* separators)
{
    return separators ? separators : " \r\n\t";
}

} // namespace

// Copies the n-th token into `token` and returns its length, 0 when there is none. No size is
// passed, so the buffer must hold the longest token the text can give, plus its NUL.
int GetToken(const char* text, char* token, const char* separators, int n, int quoteMode)
{
    if (token == nullptr)
        return 0;
    token[0] = '\0';
    if (text == nullptr || *text == '\0' || n < 1)
        return 0;
    separators = SeparatorsOrDefault(separators);
    const int start = ScanTokens(text, separators, n, quoteMode);
    if (start < 0)
        return 0;

    const char* from = text + start;
    const char* end = nullptr;
    // In mode 1 the quotes are left off and separators between them are kept. Without a closing
    // quote the token runs to the end of the text.
    if (quoteMode == 1 && IsQuote(*from)) {
        const char quote = *from++;
        end = std::strchr(from, quote);
        if (end == nullptr)
            end = from + std::strlen(from);
    } else {
        end = from;
        // A double quote ends an unquoted token in every mode, a single quote only when quotes are
        // on: `ab"c"` gives "ab" first.
        while (*end != '\0' && std::strchr(separators, *end) == nullptr && *end != '"' && !(quoteMode && *end == '\''))
            ++end;
    }
    const int length = static_cast<int>(end - from);
    std::memcpy(token, from, static_cast<size_t>(length));
    token[length] = '\0';
    return length;
}

// Gives the start of the n-th token without copying it, and -1 when there are fewer. An unclosed
// quote before it gives 0, as null or empty text does.
int FindToken(const char* text, const char* separators, int n, int quoteMode)
{
    if (text == nullptr || *text == '\0' || n < 1)
        return 0;
    const int start = ScanTokens(text, SeparatorsOrDefault(separators), n, quoteMode);
    return start == ScanFailed ? 0 : start;
}

void CopyCut(char* dst, const char* src, int capacity)
{
    if (dst == nullptr || capacity <= 0)
        return;
    // `capacity` includes the NUL: with 4, "abcdef" becomes "abc". A null source has length 0 and
    // gives an empty text.
    const int length = std::min(TextLength(src), capacity - 1);
    if (length > 0)
        std::memcpy(dst, src, static_cast<size_t>(length));
    dst[length] = '\0';
}

} // namespace ryx
