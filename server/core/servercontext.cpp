/*
 * Works out what the server can tell clients about the client program beside it: whether it is
 * there, its size, build number and signature. LoadServerContext fills in the server's version and
 * folder, and SetProgramFolder derives the client path from the folder. ClientFileOffer::Read
 * caches what it finds under the file's identity, while the two signature functions look at the
 * disk on each call.
 */
#include "server/core/servercontext.h"

#include "common/util/updatesignature.h"
#include "common/util/versioninfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace ryx {

namespace {

// False for anything but a regular file (a folder of that name is no program file).
template <class Key> bool StatKey(const QByteArray& path, Key& key)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes and the key describes its
    // target.
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.size = static_cast<unsigned long long>(st.st_size);
    key.mtimeSec = st.st_mtim.tv_sec;
    key.mtimeNsec = st.st_mtim.tv_nsec;
    return true;
}

} // namespace

ClientFileOffer::Offer ClientFileOffer::Read(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    Key before;
    if (!StatKey(name, before))
        return {};
    {
        std::lock_guard lock(m_mutex);
        // The lock covers only the comparison and the copy. The path is compared as well, so an
        // offer made for one path is not given for another.
        if (m_bCached && m_path == path && m_key == before)
            return m_offer;
    }
    // Read without any lock: two connections missing at once both read, neither waits.
    m_nReads.fetch_add(1);
    VersionInfo info;
    ReadVersionInfo(info, name.constData(), nullptr, nullptr);
    Offer offer;
    offer.exists = true;
    // Taken from the same stat as the cache key, so a cached size always belongs to its key.
    offer.size = static_cast<unsigned long>(before.size);
    offer.hasRecord = !info.productVersion.isEmpty();
    offer.build = info.numbers[3];
    // A file replaced while it was read is not cached: the next check reads it again.
    Key after;
    if (StatKey(name, after) && after == before) {
        std::lock_guard lock(m_mutex);
        m_bCached = true;
        m_path = path;
        m_key = before;
        m_offer = offer;
    }
    return offer;
}

namespace {

QString SignaturePath(const QString& clientProgramPath)
{
    return QFileInfo(clientProgramPath).dir().filePath(QLatin1String(UpdateSignatureName));
}

// The program was changed after its signature was made.
bool NewerThanSignature(const QFileInfo& program, const QFileInfo& signature)
{
    // Equal times count as signed; only a strictly later program is newer.
    return program.lastModified() > signature.lastModified();
}

} // namespace

QByteArray OfferedClientSignature(const QString& clientProgramPath)
{
    const QFileInfo program(clientProgramPath);
    const QFileInfo signature(SignaturePath(clientProgramPath));
    if (!program.isFile() || !signature.isFile() || NewerThanSignature(program, signature))
        return {};
    QFile file(signature.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Room for the digits and a two-character line ending, which trimmed() removes: 130 bytes for
    // 128 digits. The limit also keeps a large file from being read in.
    const QByteArray line = file.readLine(UpdateSignatureHexSize + 2).trimmed();
    // Converted only as a check, two digits to a byte; what is returned is the text itself, in
    // upper case.
    if (BytesFromHex(line, UpdateSignatureHexSize / 2).isEmpty())
        return {};
    return line.toUpper();
}

QString UnsignedClientNotice(const QString& clientProgramPath)
{
    const QFileInfo program(clientProgramPath);
    const QFileInfo signature(SignaturePath(clientProgramPath));
    // The same comparison as in OfferedClientSignature, so the notice appears just when age is
    // what withholds the signature.
    if (!program.isFile() || !signature.isFile() || !NewerThanSignature(program, signature))
        return {};
    return QStringLiteral("%1 is newer than %2: the client is offered unsigned until it is signed again "
                          "(RyxServer --sign-update)")
        .arg(program.filePath(), signature.filePath());
}

void ServerContext::SetProgramFolder(const QString& folder)
{
    programFolder = folder;
    // An empty folder stays empty, which makes the client path the relative "RyxClient" and not
    // "/RyxClient"; "/opt/ryx" gives "/opt/ryx/RyxClient".
    if (!programFolder.isEmpty() && !programFolder.endsWith(QLatin1Char('/')))
        programFolder += QLatin1Char('/');
    clientProgramPath = programFolder + QStringLiteral("RyxClient");
}

void LoadServerContext(ServerContext& context)
{
    VersionInfo own;
    ReadOwnVersionInfo(own, nullptr, nullptr);
    for (int i = 0; i < 4; ++i)
        context.version[i] = own.numbers[i];
    context.SetProgramFolder(ProgramFolder());
}

} // namespace ryx
