/*
 * Runs the two update-key commands from the command line: one writes a new secret key to a file,
 * the other uses such a file to sign the client program in a folder. RunUpdateKeyCommand checks
 * the arguments and picks the command, or returns nothing so that the caller goes on as a server.
 * Public keys go to standard output, errors through Fail to standard error, and the buffers here
 * that hold the secret key are wiped once used.
 */
#include "server/app/updatekey.h"

#include "common/util/updatesignature.h"
#include "common/util/versioninfo.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ryx {

namespace {

constexpr char MakeKeyOption[] = "--make-update-key";
constexpr char SignOption[] = "--sign-update";

// Returns the exit code, so a caller can report and leave in one statement.
int Fail(const QString& reason)
{
    std::fprintf(stderr, "RyxServer: %s\n", reason.toLocal8Bit().constData());
    return 1;
}

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The secret key as hex on one line; O_EXCL refuses an existing file, even one made meanwhile.
int MakeKey(const QString& keyFile)
{
    QByteArray secretKey;
    QByteArray publicKey;
    if (!MakeUpdateKeyPair(&secretKey, &publicKey))
        return Fail(QStringLiteral("cannot make a key pair: libsodium failed"));
    // The hex text is a second copy of the secret, so it needs its own wipe on each path below. A
    // 64-byte key becomes 128 digits and a newline.
    QByteArray text = secretKey.toHex() + '\n';
    sodium_memzero(secretKey.data(), size_t(secretKey.size()));
    const QByteArray path = QFile::encodeName(keyFile);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is saved first because the wipe and the string building that follow may change it.
        const int error = errno;
        sodium_memzero(text.data(), size_t(text.size()));
        if (error == EEXIST)
            return Fail(QStringLiteral("%1 exists already: a key is never written over").arg(keyFile));
        return Fail(QStringLiteral("cannot create %1: %2").arg(keyFile, SystemError(error)));
    }
    ::fchmod(fd, 0600); // whatever the umask
    const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
    const int writeError = errno;
    sodium_memzero(text.data(), size_t(text.size()));
    // A short write counts as a failure, and fsync is tried only after a full one; syncError
    // therefore means something only when all bytes were written.
    const bool synced = written == text.size() && ::fsync(fd) == 0;
    const int syncError = errno;
    ::close(fd);
    // Removing the partial file also lets the same command be run again, since O_EXCL would refuse
    // one left behind.
    if (!synced) {
        ::unlink(path.constData());
        return Fail(QStringLiteral("cannot write %1: %2")
                        .arg(keyFile, SystemError(written == text.size() ? syncError : writeError)));
    }
    // Printed only once the secret key is on disk, so nobody configures a public key whose other
    // half was lost.
    std::printf("UpdateKey=%s\n", publicKey.toHex().constData());
    return 0;
}

int SignClient(const QString& keyFile, const QString& folder)
{
    QFile key(keyFile);
    if (!key.open(QIODevice::ReadOnly))
        return Fail(QStringLiteral("cannot read %1: %2").arg(keyFile, key.errorString()));
    // Reads at most 256 bytes: room for the 128 digits and a newline, while a wrong, huge file is
    // not loaded whole.
    QByteArray text = key.read(4 * crypto_sign_SECRETKEYBYTES);
    QByteArray secretKey = BytesFromHex(text, crypto_sign_SECRETKEYBYTES);
    sodium_memzero(text.data(), size_t(text.size()));
    if (secretKey.isEmpty())
        return Fail(QStringLiteral("%1 holds no update key (RyxServer --make-update-key makes one)").arg(keyFile));
    const QString program = QDir(folder).filePath(QStringLiteral("RyxClient"));
    if (!QFileInfo(program).isFile()) {
        sodium_memzero(secretKey.data(), size_t(secretKey.size()));
        return Fail(QStringLiteral("there is no %1 to sign").arg(program));
    }
    QString error;
    const QByteArray signature = SignFile(program, secretKey, &error);
    // libsodium keeps the public key in the last 32 bytes of the 64-byte secret key. It must be
    // copied out before the wipe on the next line, which comes ahead of the signature check so
    // that both outcomes are covered.
    const QByteArray publicKey = secretKey.right(crypto_sign_PUBLICKEYBYTES);
    sodium_memzero(secretKey.data(), size_t(secretKey.size()));
    if (signature.isEmpty())
        return Fail(QStringLiteral("cannot sign %1: %2").arg(program, error));
    // Written whole or not at all: a half signature would refuse a good program.
    QSaveFile out(QDir(folder).filePath(QLatin1String(UpdateSignatureName)));
    // Until commit succeeds an existing signature file stays as it was; a failed write or commit
    // leaves it in place.
    if (!out.open(QIODevice::WriteOnly) || out.write(signature.toHex() + '\n') < 0 || !out.commit())
        return Fail(QStringLiteral("cannot write %1: %2").arg(out.fileName(), out.errorString()));
    std::printf("%s signed: %s written (UpdateKey=%s)\n", QFile::encodeName(program).constData(),
                QFile::encodeName(out.fileName()).constData(), publicKey.toHex().constData());
    return 0;
}

} // namespace

// An empty result means neither option was given; otherwise the value is the exit code, 0 or 1.
std::optional<int> RunUpdateKeyCommand(int argc, char* argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Searched for at any position, so a misplaced option ends in a usage message instead of
    // starting the server.
    const bool make = args.contains(QLatin1String(MakeKeyOption));
    const bool sign = args.contains(QLatin1String(SignOption));
    if (!make && !sign)
        return std::nullopt;
    if (make && sign)
        return Fail(QStringLiteral("--make-update-key and --sign-update are separate runs"));
    if (make) {
        // Exactly the option and its file: "--headless --make-update-key k" has three arguments
        // and is refused.
        if (args.size() != 2 || args[0] != QLatin1String(MakeKeyOption))
            return Fail(QStringLiteral("usage: RyxServer --make-update-key KEYFILE"));
        return MakeKey(args[1]);
    }
    QString keyFile;
    QString folder = ProgramFolder();
    for (qsizetype i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        // Each option takes the next argument as its value, whatever it looks like, and skips over
        // it. With "--sign-update k --dir /srv", index 0 takes k and index 2 takes /srv. A second
        // --sign-update finds keyFile filled and falls through to the usage message, while a
        // repeated --dir replaces the earlier folder.
        if (args[i] == QLatin1String(SignOption) && hasValue && keyFile.isEmpty()) {
            keyFile = args[++i];
        } else if (args[i] == QLatin1String("--dir") && hasValue) {
            folder = args[++i];
            if (!QFileInfo(folder).isDir())
                return Fail(QStringLiteral("--dir %1 is not a folder").arg(folder));
        } else {
            return Fail(QStringLiteral("usage: RyxServer --sign-update KEYFILE [--dir FOLDER]"));
        }
    }
    return SignClient(keyFile, folder);
}

} // namespace ryx
