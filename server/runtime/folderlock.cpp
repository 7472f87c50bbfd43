#include "server/runtime/folderlock.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ryx {

namespace {

// The pid of the flock held on the file `fd` is open on, from lines such as
// "3: FLOCK  ADVISORY  WRITE 5058 fe:00:10969810 0 EOF"; 0 when none is found.
qint64 FlockHolder(int fd)
{
    struct stat status = {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (::fstat(fd, &status) != 0 || !locks.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        // A waiting lock is shown as "-> FLOCK ...": the words then start one later.
        const qsizetype at = words.value(1) == "->" ? 2 : 1;
        if (words.size() < at + 5 || words[at] != "FLOCK" || words[at + 2] != "WRITE")
            continue;
        const QList<QByteArray> file = words[at + 4].split(':');
        bool ok[3] = {};
        if (file.size() != 3 || file[0].toUInt(&ok[0], 16) != major(status.st_dev) ||
            file[1].toUInt(&ok[1], 16) != minor(status.st_dev) ||
            file[2].toULongLong(&ok[2]) != static_cast<qulonglong>(status.st_ino) || !ok[0] || !ok[1] || !ok[2])
            continue;
        if (at == 1)
            return words[at + 3].toLongLong();
    }
    return 0;
}

} // namespace

CFolderLock::Result CFolderLock::Lock(const QString& folder, qint64* holder, QString* reason)
{
    *holder = 0;
    if (m_fd >= 0)
        return Result::Locked;
    const QByteArray path = QFile::encodeName(folder);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return Result::Unavailable;
    }
    // flock belongs to the open file: a second runtime of this very process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            *holder = FlockHolder(fd);
        else
            *reason = QString::fromLocal8Bit(std::strerror(error));
        ::close(fd);
        return error == EWOULDBLOCK ? Result::Held : Result::Unavailable;
    }
    m_fd = fd;
    return Result::Locked;
}

void CFolderLock::Unlock()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
}

} // namespace ryx
