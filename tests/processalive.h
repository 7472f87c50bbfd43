#pragma once
// Whether the processes a test started are still there, for the checks that no process
// outlives its run.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <sys/types.h>

// True while `pid` runs; an ended process that nobody has collected yet counts as gone.
inline bool ProcessAlive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0 || close + 2 >= text.size())
        return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// The process ids written one per line into `path`.
inline QList<pid_t> ReadPids(const QString& path)
{
    QList<pid_t> pids;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            pids << pid_t(line.trimmed().toLongLong());
    return pids;
}

// True while a process of group `pgid` runs (ended ones not collected yet do not count).
inline bool GroupAlive(pid_t pgid)
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (!numeric)
            continue;
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : text.mid(close + 2).split(' ');
        if (fields.size() >= 3 && fields[0] != "Z" && fields[0] != "X" && fields[2].toInt() == pgid && pid > 0)
            return true;
    }
    return false;
}
