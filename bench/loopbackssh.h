#pragma once
// What ryx-bench runs on the server's side beside the server: pinned to the server's CPUs, and
// an sshd of its own on a loopback port, the reference of the rows that compare with ssh.

#include <QProcess>
#include <QTemporaryDir>

#include <sched.h>

namespace ryx::benchrows {

// The server's side runs on the servers' CPUs (`cpus`, null: not pinned) and ends with this
// program, even when it is killed.
void OnServerCpus(QProcess& process, const cpu_set_t* cpus);

// An sshd of our own on a free loopback port, with keys made for the run; `Run` times one
// command through ssh with its output read to the end.
class LoopbackSsh
{
public:
    // Empty when it listens; else why not.
    QString Start(const cpu_set_t* cpus);
    ~LoopbackSsh();
    // Milliseconds of `ssh 127.0.0.1 COMMAND`, its standard output in `output`; -1 on failure,
    // with ssh's standard error in `why` when given.
    double Run(const QString& command, QByteArray& output, QString* why = nullptr);

private:
    QTemporaryDir m_dir;
    QString m_ssh;
    quint16 m_port = 0;
    QProcess m_daemon;
};

} // namespace ryx::benchrows
