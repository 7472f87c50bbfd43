/*
 * Encrypts a string under a per-user key kept in a file, giving one line of marked base64, and
 * turns such a line back. Both directions read the key file anew through LoadKey, but only
 * protecting may create a missing key, since a new key could not open anything stored earlier. The
 * key file is the state that calls and processes share, so a key already in place is not replaced.
 */
#include "common/settings/protect.h"

#include "common/util/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ryx {

namespace {

const QByteArray kMark = QByteArrayLiteral("ryxprot1:");
constexpr int kKeySize = crypto_secretbox_KEYBYTES;
constexpr int kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr int kMacSize = crypto_secretbox_MACBYTES;
static_assert(kKeySize == 32);

// Only Missing lets LoadKey create a key. A file that is there but unreadable or of the wrong size
// is Unusable and stays as it is: a new key would make the values stored under the old one
// unrecoverable.
enum class KeyRead
{
    Ok,
    Missing,
    Unusable
};

// Wipes a key buffer when it goes out of scope.
struct SecretKey
{
    unsigned char bytes[kKeySize];
    ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
};

QString KeyFolder()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/ryx");
}

KeyRead ReadKey(const QByteArray& path, unsigned char* key)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KeyRead::Missing : KeyRead::Unusable;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kKeySize;
    ssize_t got = 0;
    // read may give fewer bytes than asked or be interrupted, so the loop goes on until all 32 are
    // in. A result of 0 means the file shrank after fstat.
    while (ok && got < kKeySize) {
        const ssize_t n = ::read(fd, key + got, size_t(kKeySize - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            got += n;
    }
    ::close(fd);
    return ok ? KeyRead::Ok : KeyRead::Unusable;
}

bool WriteKeyFile(int fd, const unsigned char* key)
{
    return WriteAll(fd, reinterpret_cast<const char*>(key), size_t(kKeySize)) && ::fsync(fd) == 0;
}

// A new key is written whole to a private temporary file and linked into place: a reader
// sees no key or the whole key, and of two processes creating it at once one key wins.
bool CreateKey(const QString& folder, const QByteArray& path)
{
    if (!QDir().mkpath(QFileInfo(folder).path()))
        return false;
    const QByteArray folderBytes = QFile::encodeName(folder);
    // Only this folder gets 0700, its parents the default mode. An existing folder keeps the mode
    // it has.
    if (::mkdir(folderBytes.constData(), 0700) != 0 && errno != EEXIST)
        return false;

    // This key is not handed back: LoadKey reads the file again, since another process's key may
    // have won.
    SecretKey fresh;
    randombytes_buf(fresh.bytes, sizeof fresh.bytes);
    const QByteArray temp = path + ".tmp-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = WriteKeyFile(fd, fresh.bytes);
    ok = ::close(fd) == 0 && ok;
    if (ok && ::link(temp.constData(), path.constData()) != 0 && errno != EEXIST) {
        // A file system without hard links: create the key in place, still exclusively.
        ok = false;
        const int direct = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (direct >= 0) {
            ok = WriteKeyFile(direct, fresh.bytes);
            ok = ::close(direct) == 0 && ok;
            if (!ok)
                ::unlink(path.constData());
        } else {
            ok = errno == EEXIST;
        }
    }
    ::unlink(temp.constData());
    return ok;
}

bool LoadKey(unsigned char* key, bool create)
{
    const QString folder = KeyFolder();
    if (folder.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/protect.key"));
    // On first use, pass one finds no file and creates it, and pass two reads it. The third covers
    // a key removed in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        switch (ReadKey(path, key)) {
        case KeyRead::Ok:
            return true;
        case KeyRead::Unusable:
            return false;
        case KeyRead::Missing:
            if (!create || !CreateKey(folder, path))
                return false;
            break;
        }
    }
    return false;
}

} // namespace

QByteArray ProtectString(const QByteArray& plain)
{
    if (sodium_init() < 0)
        return {};
    SecretKey key;
    if (!LoadKey(key.bytes, true))
        return {};
    // The layout is nonce, MAC, cipher text. A 3-byte value takes 24 + 16 + 3 = 43 bytes, which
    // become 60 base64 characters behind the 9-character mark.
    QByteArray box(kNonceSize + kMacSize + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(bytes, kNonceSize);
    crypto_secretbox_easy(bytes + kNonceSize, reinterpret_cast<const unsigned char*>(plain.constData()),
                          (unsigned long long)plain.size(), bytes, key.bytes);
    return kMark + box.toBase64();
}

bool IsProtectedString(const QByteArray& stored)
{
    return stored.startsWith(kMark);
}

bool UnprotectString(const QByteArray& stored, QByteArray* plain)
{
    if (!plain || !IsProtectedString(stored))
        return false;
    // The default decoding skips foreign characters; aborting makes damaged text fail here.
    const auto result =
        QByteArray::fromBase64Encoding(stored.mid(kMark.size()), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray* decoded = &result.decoded;
    // Exactly 40 bytes is a valid empty string; fewer would give `out` a negative size.
    if (!result || decoded->size() < kNonceSize + kMacSize)
        return false;
    if (sodium_init() < 0)
        return false;
    SecretKey key;
    if (!LoadKey(key.bytes, false))
        return false;
    const auto* box = reinterpret_cast<const unsigned char*>(decoded->constData());
    // Decrypting into a local keeps *plain unchanged when authentication fails.
    QByteArray out(decoded->size() - kNonceSize - kMacSize, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), box + kNonceSize,
                                   (unsigned long long)(decoded->size() - kNonceSize), box, key.bytes) != 0)
        return false;
    *plain = std::move(out);
    return true;
}

} // namespace ryx
