// The git side of FetchProjectSources.

#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "common/util/utils.h"
#include "server/config/serverconfig.h"
#include "server/pipeline/failuresummary.h"
#include "server/pipeline/sourcefetch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ryx {

namespace {

using Clock = std::chrono::steady_clock;

// Replaces the password of the address, as written and percent-decoded, wherever it appears.
class Masker
{
public:
    explicit Masker(const QByteArray& url) : m_password(UrlPassword(url))
    {
        m_decoded = QByteArray::fromPercentEncoding(m_password);
    }
    QByteArray operator()(QByteArray text) const
    {
        if (!m_password.isEmpty())
            text.replace(m_password, "****");
        if (!m_decoded.isEmpty() && m_decoded != m_password)
            text.replace(m_decoded, "****");
        return text;
    }

private:
    QByteArray m_password;
    QByteArray m_decoded;
};

bool HasControl(const QByteArray& text)
{
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

// An address git takes as one: no leading "-", which would make it an option.
bool UrlAccepted(const QByteArray& url)
{
    return !url.isEmpty() && !url.startsWith('-') && !HasControl(url) && url.trimmed() == url;
}

// A branch, tag or commit as git's ref name rules allow it, and never an option or a refspec
// (a ":" would write into a ref of ours, a leading "+" would force it).
bool RefAccepted(const QByteArray& ref)
{
    if (ref.isEmpty())
        return true;
    if (ref.startsWith('-') || ref.startsWith('+') || ref.startsWith('/') || ref.endsWith('/') || ref.endsWith('.') ||
        ref.endsWith(".lock") || ref.contains("..") || ref.contains("//") || ref.contains("@{") || ref == "@")
        return false;
    for (const char c : ref) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::strchr(":?*[\\^~", c))
            return false;
    }
    return true;
}

// True for an address git reaches over ssh: "ssh://", "git+ssh://", "ssh+git://", or the
// short form "[user@]host:path" (a colon before any slash, no "://"; git takes a path with a
// slash before its first colon, and a drive letter such as "C:", as a local path).
bool UsesSsh(const QByteArray& url)
{
    const qsizetype scheme = url.indexOf("://");
    if (scheme >= 0) {
        const QByteArray name = url.left(scheme).toLower();
        return name == "ssh" || name == "git+ssh" || name == "ssh+git";
    }
    const qsizetype colon = url.indexOf(':');
    if (colon <= 0)
        return false;
    const qsizetype slash = url.indexOf('/');
    if (slash >= 0 && slash < colon)
        return false;
    return colon > 1 || !std::isalpha(static_cast<unsigned char>(url[0]));
}

// The address without its password, as the clone keeps it in its settings.
QByteArray WithoutPassword(const QByteArray& url)
{
    const QByteArray password = UrlPassword(url);
    if (password.isEmpty())
        return url;
    const qsizetype start = url.indexOf("://") + 3;
    const qsizetype colon = url.indexOf(':', start);
    return url.left(colon) + url.mid(colon + 1 + password.size());
}

// The line of a failed git command that says why: its last "fatal:" or "error:" line, else its
// last line.
QByteArray ErrorLine(const QList<QByteArray>& lines)
{
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (lines[i].startsWith("fatal:") || lines[i].startsWith("error:"))
            return lines[i];
    }
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (!lines[i].trimmed().isEmpty())
            return lines[i];
    }
    return {};
}

class GitRun
{
public:
    GitRun(const QByteArray& url, FetchOutput* output, int timeoutSeconds)
        : m_mask(url), m_output(output), m_deadline(Clock::now() + std::chrono::seconds(timeoutSeconds)),
          m_timeoutSeconds(timeoutSeconds)
    {
        QList<QByteArray> set{"GIT_TERMINAL_PROMPT=0"};
        // ssh must not ask either, unless the account chose its own ssh command. Asking git
        // for that costs a process of its own: only for an address git reaches over ssh.
        if (UsesSsh(url) && !std::getenv("GIT_SSH_COMMAND") && !std::getenv("GIT_SSH") && !SshCommandConfigured())
            set << "GIT_SSH_COMMAND=ssh -o BatchMode=yes";
        // A desktop's password dialog is no configuration of the account; nobody would answer it.
        m_environment = EnvironmentWith(set, {"SSH_ASKPASS"});
    }

    // Runs git with `words` in `folder`; its lines go to the build output (masked) and to `lines`.
    ProcessEnd Run(const QList<QByteArray>& words, const QByteArray& folder, QList<QByteArray>* lines = nullptr)
    {
        // Housekeeping that git would leave running in the background ends with the fetch's
        // process group: it runs in the foreground instead.
        QList<QByteArray> argv{"git", "-c", "gc.autoDetach=false", "-c", "maintenance.autoDetach=false"};
        argv += words;
        QByteArray shown = "git";
        for (const QByteArray& w : words)
            shown += ' ' + w;
        if (m_output && m_output->onCommand)
            m_output->onCommand(m_mask(shown));
        m_lines.clear();
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(m_deadline - Clock::now() + std::chrono::milliseconds(999))
                .count());
        ProcessEnd end;
        if (left <= 0) {
            end = {ProcessEnd::TimedOut, m_timeoutSeconds};
        } else {
            ProcessRun run;
            run.arguments = argv;
            run.startFolder = folder.constData();
            run.environment = m_environment.constData();
            run.timeoutSeconds = left;
            run.stop = m_output ? m_output->stop : nullptr;
            if (m_output)
                run.onDrained = m_output->onDrained;
            run.onLine = [&](const QByteArray& line) {
                const QByteArray masked = m_mask(line);
                m_lines << masked;
                if (m_output && m_output->onLine)
                    m_output->onLine(masked);
            };
            end = RunProcessGroup(run);
            if (end.kind == ProcessEnd::TimedOut)
                end.code = m_timeoutSeconds;
        }
        if (m_output) {
            m_output->end = end;
            if (m_output->onEnd)
                m_output->onEnd(end);
        }
        if (lines)
            *lines = m_lines;
        return end;
    }

    // The result of a fetch that ended with `end`, with its failure line and event line.
    int Failed(const ProcessEnd& end)
    {
        QByteArray why = ErrorLine(m_lines);
        switch (end.kind) {
        case ProcessEnd::NotStarted:
            AddEvent(QStringLiteral("git could not start, check that git is installed !"), false, EventPriority::Error);
            Fail("git could not start, check that git is installed !");
            return -1;
        case ProcessEnd::Exited:
            AddEvent(QString::asprintf("git finished with exit code: %d", end.code), true, EventPriority::Error);
            Fail(why.isEmpty() ? "git " + end.Text() : why, GitErrorLines(m_lines));
            return end.code;
        case ProcessEnd::Signaled:
        case ProcessEnd::TimedOut:
        case ProcessEnd::Stopped:
            break;
        }
        AddEvent(QStringLiteral("git ") + QString::fromLatin1(end.Text()), true, EventPriority::Error);
        Fail("git " + end.Text());
        if (end.kind == ProcessEnd::Signaled)
            return 128 + end.code;
        if (end.kind == ProcessEnd::TimedOut)
            return static_cast<int>(StillActive);
        return -1;
    }

    // A failure before git runs: the line for the client and the event list.
    int Refused(const QByteArray& why)
    {
        AddEvent(QString::fromLocal8Bit(why), true, EventPriority::Error);
        Fail(why);
        return -1;
    }

private:
    // `errors` is masked already.
    void Fail(const QByteArray& why, const QList<QByteArray>& errors = {})
    {
        if (!m_output)
            return;
        m_output->failure = m_mask(why);
        m_output->errors = errors.isEmpty() ? QList<QByteArray>{m_output->failure} : errors;
        const auto first = std::find_if(m_output->errors.cbegin(), m_output->errors.cend(),
                                        [](const QByteArray& line) { return IsErrorLine(line); });
        m_output->firstError = first != m_output->errors.cend() ? *first : m_output->errors.first();
    }

    static bool SshCommandConfigured()
    {
        ProcessRun run;
        run.arguments = {"git", "config", "--get", "core.sshCommand"};
        bool found = false;
        run.onLine = [&found](const QByteArray& line) { found = found || !line.trimmed().isEmpty(); };
        run.timeoutSeconds = 10;
        RunProcessGroup(run);
        return found;
    }

    Masker m_mask;
    FetchOutput* m_output;
    Clock::time_point m_deadline;
    int m_timeoutSeconds;
    QByteArray m_environment;
    QList<QByteArray> m_lines;
};

} // namespace

QByteArray UrlPassword(const QByteArray& url)
{
    const qsizetype scheme = url.indexOf("://");
    if (scheme < 0)
        return {};
    const qsizetype start = scheme + 3;
    qsizetype end = url.indexOf('/', start);
    if (end < 0)
        end = url.size();
    const QByteArray authority = url.mid(start, end - start);
    const qsizetype at = authority.lastIndexOf('@');
    const qsizetype colon = authority.indexOf(':');
    if (at < 0 || colon < 0 || colon > at)
        return {};
    return authority.mid(colon + 1, at - colon - 1);
}

int FetchGitSources(const ServerConfig& config, const ProjectInfo& project, FetchOutput* output)
{
    const QByteArray url(project.GitUrl);
    const QByteArray ref(project.GitRef);
    const QByteArray folder(project.OutPath);
    int timeoutSeconds = ServerConfig::DefaultFetchTimeout;
    {
        std::lock_guard<std::recursive_mutex> guard(config.Lock());
        timeoutSeconds = config.FetchTimeout;
    }
    const Masker mask(url);
    GitRun git(url, output, timeoutSeconds);
    if (!UrlAccepted(url))
        return git.Refused(FormatText("GitUrl %s is not an address git can take", mask(url).constData()));
    if (!RefAccepted(ref))
        return git.Refused(FormatText("GitRef %s is not a branch, tag or commit", ref.constData()));
    if (folder.isEmpty())
        return git.Refused("OutPath is empty: no folder to fetch into");

    AddEvent(QString::fromLocal8Bit(FormatText("Running git fetch %s %s into %s ...", mask(url).constData(),
                                               ref.isEmpty() ? "HEAD" : ref.constData(), folder.constData())),
             false);

    const QString path = QFile::decodeName(folder);
    const bool isClone = QFileInfo::exists(QDir(path).filePath(QStringLiteral(".git")));
    if (!isClone) {
        if (QFileInfo::exists(path) &&
            !QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            return git.Refused(
                FormatText("%s is not empty and not a git clone: it is left as it is", folder.constData()));
        if (CreateFolderPath(folder.constData()) <= 0)
            return git.Refused(FormatText("Cannot create folder: %s", folder.constData()));
        const ProcessEnd cloned = git.Run({"clone", "--no-checkout", "--", url, folder}, {});
        if (!cloned.Succeeded())
            return git.Failed(cloned);
        // The clone keeps its address in its settings: without the password.
        if (!UrlPassword(url).isEmpty()) {
            const ProcessEnd kept = git.Run({"remote", "set-url", "--", "origin", WithoutPassword(url)}, folder);
            if (!kept.Succeeded())
                return git.Failed(kept);
        }
    }

    // By address, not by "origin": a changed GitUrl takes effect at the next fetch.
    const ProcessEnd fetched = git.Run({"fetch", "--", url, ref.isEmpty() ? QByteArray("HEAD") : ref}, folder);
    if (!fetched.Succeeded())
        return git.Failed(fetched);
    QList<QByteArray> described;
    const ProcessEnd logged = git.Run({"log", "-1", "--format=%H%n%h%n%s", "FETCH_HEAD", "--"}, folder, &described);
    if (!logged.Succeeded() || described.size() < 2)
        return git.Failed(logged);
    // Files touched but not changed since the last checkout are recognised by content, so that
    // checkout writes only the files that differ and an incremental build stays incremental.
    const ProcessEnd refreshed = git.Run({"update-index", "-q", "--refresh"}, folder);
    if (refreshed.kind != ProcessEnd::Exited)
        return git.Failed(refreshed);
    const ProcessEnd checkedOut = git.Run({"checkout", "--force", "--detach", described[0]}, folder);
    if (!checkedOut.Succeeded())
        return git.Failed(checkedOut);
    if (project.GitClean != 0) {
        const ProcessEnd cleaned = git.Run({"clean", "-ffdx"}, folder);
        if (!cleaned.Succeeded())
            return git.Failed(cleaned);
    }
    if (output) {
        output->commit = described[1];
        output->subject = described.value(2);
    }
    return 0;
}

} // namespace ryx
