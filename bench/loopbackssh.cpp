/*
 * Runs commands over ssh against an sshd of its own on a loopback port, and times them. Start
 * makes the keys, admits the user key and waits until the daemon listens; it returns an empty
 * string, or else the reason it failed. Run needs a Start that succeeded, and opens a new
 * connection for each command, so its time includes the handshake and the log-in. The destructor
 * kills the daemon.
 */
#include "loopbackssh.h"

#include "support/processes.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <chrono>
#include <csignal>
#include <sys/prctl.h>

namespace ryx::benchrows {

namespace {

constexpr int WaitMs = 60000;

} // namespace

// Has to be called before the process starts: the modifier runs in the child between fork and
// exec, and both settings outlast the exec. The set is captured by value, so `cpus` need not live
// that long. With null the child keeps the CPUs it inherits, but still dies with its parent.
void OnServerCpus(QProcess& process, const cpu_set_t* cpus)
{
    const bool on = cpus != nullptr;
    cpu_set_t set = {};
    if (on)
        set = *cpus;
    process.setChildProcessModifier([on, set] {
        if (on)
            ::sched_setaffinity(0, sizeof set, &set);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

QString LoopbackSsh::Start(const cpu_set_t* cpus)
{
    const QString sshd = QStandardPaths::findExecutable("sshd", {"/usr/sbin", "/usr/bin", "/sbin"});
    m_ssh = QStandardPaths::findExecutable("ssh");
    const QString keygen = QStandardPaths::findExecutable("ssh-keygen");
    if (sshd.isEmpty() || m_ssh.isEmpty() || keygen.isEmpty())
        return QStringLiteral("no sshd (Debian's openssh-server; scripts/bench installs it)");
    for (const char* key : {"host", "user"}) {
        QProcess make;
        make.start(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", m_dir.filePath(key)});
        if (!make.waitForFinished(WaitMs) || make.exitCode() != 0)
            return QStringLiteral("ssh-keygen failed");
    }
    // A public key file already has the form of an authorized_keys line, so a copy is enough.
    if (!QFile::copy(m_dir.filePath("user.pub"), m_dir.filePath("authorized_keys")))
        return QStringLiteral("no authorized_keys");
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // sshd insists on its privilege separation folder.
    QDir().mkpath(QStringLiteral("/run/sshd"));
    m_port = test::FreePort();
    OnServerCpus(m_daemon, cpus);
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    // -D keeps sshd in the foreground, so that m_daemon is the daemon itself and can be killed. -e
    // sends its log to stderr, where the wait below finds the listening line. /dev/null as
    // configuration keeps the machine's own settings out.
    m_daemon.start(sshd, {"-D", "-e",
                          "-f", "/dev/null",
                          "-p", QString::number(m_port),
                          "-o", "ListenAddress=127.0.0.1",
                          "-h", m_dir.filePath("host"),
                          "-o", "AuthorizedKeysFile=" + m_dir.filePath("authorized_keys"),
                          "-o", "StrictModes=no",
                          "-o", "UsePAM=no",
                          "-o", "PasswordAuthentication=no",
                          "-o", "PidFile=" + m_dir.filePath("sshd.pid"),
                          "-o", "PermitRootLogin=prohibit-password"});
    QByteArray said;
    if (!test::WaitForOutput(m_daemon, said, "Server listening on 127.0.0.1", WaitMs))
        return QStringLiteral("sshd did not start: ") + QString::fromLocal8Bit(said.trimmed());
    return {};
}

LoopbackSsh::~LoopbackSsh()
{
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(WaitMs);
    }
}

// Returns milliseconds, or -1 with `output` untouched and ssh's own message in `why` if that is
// given. A command that exits with anything but 0 counts as failed too.
double LoopbackSsh::Run(const QString& command, QByteArray& output, QString* why)
{
    QProcess ssh;
    const auto start = std::chrono::steady_clock::now();
    // BatchMode makes ssh fail where it would ask a question, which nobody could answer here.
    ssh.start(m_ssh, {"-p", QString::number(m_port), "-i", m_dir.filePath("user"), "-o", "IdentitiesOnly=yes", "-o",
                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                      "LogLevel=ERROR", "127.0.0.1", command});
    if (!ssh.waitForFinished(WaitMs) || ssh.exitCode() != 0) {
        if (why)
            *why = QString::fromLocal8Bit(ssh.readAllStandardError().trimmed());
        return -1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    output = ssh.readAllStandardOutput();
    return ms;
}

} // namespace ryx::benchrows
