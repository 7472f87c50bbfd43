#pragma once
// The argument and environment vectors of a command line for posix_spawnp, shared by RunProcess
// and RunProcessGroup.

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <cstring>
#include <vector>

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace ryx {

class SpawnArgs
{
public:
    // Words split as Windows programs expect (blanks separate, double quotes group); `environment`
    // is a block of "NAME=value\0" entries ending with a second "\0", or null for ours.
    SpawnArgs(const char* commandLine, const char* environment)
    {
        const QStringList words = QProcess::splitCommand(QString::fromUtf8(commandLine ? commandLine : ""));
        for (const QString& word : words)
            m_args.push_back(word.toUtf8());
        SetEnvironment(environment);
    }
    // The words as they stand: no splitting, no quoting.
    SpawnArgs(const QList<QByteArray>& words, const char* environment)
    {
        for (const QByteArray& word : words)
            m_args.push_back(word);
        SetEnvironment(environment);
    }

    bool IsEmpty() const { return m_args.empty(); }
    char* const* Argv() { return m_argv.data(); }
    char* const* Envp() { return m_bOwnEnvironment ? m_envp.data() : environ; }

private:
    void SetEnvironment(const char* environment)
    {
        for (QByteArray& arg : m_args)
            m_argv.push_back(arg.data());
        m_argv.push_back(nullptr);
        if (environment) {
            for (const char* p = environment; *p != '\0'; p += std::strlen(p) + 1)
                m_env.emplace_back(p);
            for (QByteArray& entry : m_env)
                m_envp.push_back(entry.data());
            m_envp.push_back(nullptr);
            m_bOwnEnvironment = true;
        }
    }

    std::vector<QByteArray> m_args;
    std::vector<char*> m_argv;
    std::vector<QByteArray> m_env;
    std::vector<char*> m_envp;
    bool m_bOwnEnvironment = false;
};

// The child starts with default signal handling and nothing blocked, whatever this thread uses;
// with `newGroup` it leads a process group of its own. Destroy with posix_spawnattr_destroy.
inline void InitSpawnAttributes(posix_spawnattr_t* attributes, bool newGroup)
{
    posix_spawnattr_init(attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attributes, &all);
    posix_spawnattr_setsigmask(attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newGroup) {
        posix_spawnattr_setpgroup(attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(attributes, flags);
}

} // namespace ryx
