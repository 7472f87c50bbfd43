/*
 * Creates Ed25519ph key pairs and signs or verifies files with them through libsodium. Signing and
 * verifying follow the same path: start the library, check the key and signature sizes, hash the
 * file in pieces into a fresh state, then finish that state with the secret or the public key.
 * Both sides must feed the same bytes through init, update and final in that order.
 */
#include "common/util/updatesignature.h"

#include <QFile>

#include <sodium.h>

#include <algorithm>

namespace ryx {

namespace {

// The program is read in pieces of this size.
constexpr qint64 PieceBytes = 65536;

bool SodiumReady()
{
    // Runs once, even with several threads calling. sodium_init gives 1 when the library was
    // already started, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Feeds the file at `path` to `state` piece by piece; false, with `error` said, when it cannot be
// read to its end.
bool HashFile(const QString& path, crypto_sign_state& state, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    QByteArray piece(PieceBytes, '\0');
    for (;;) {
        const qint64 count = file.read(piece.data(), PieceBytes);
        if (count < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        // Nothing read without an error is the end of the file; an empty file thus hashes no bytes
        // and can still be signed.
        if (count == 0)
            return true;
        crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(piece.constData()),
                           static_cast<unsigned long long>(count));
    }
}

} // namespace

QByteArray BytesFromHex(const QByteArray& hex, int bytes)
{
    const QByteArray text = hex.trimmed();
    // QByteArray::fromHex skips characters that are not hexadecimal, so length and digits are
    // checked first. For 32 bytes, exactly 64 digits must remain after trimming.
    if (text.size() != 2 * qsizetype(bytes) || !std::all_of(text.cbegin(), text.cend(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
        return {};
    return QByteArray::fromHex(text);
}

bool MakeUpdateKeyPair(QByteArray* secretKey, QByteArray* publicKey)
{
    if (!SodiumReady())
        return false;
    // libsodium writes through bare pointers, so both arrays need their full size beforehand.
    secretKey->resize(crypto_sign_SECRETKEYBYTES);
    publicKey->resize(crypto_sign_PUBLICKEYBYTES);
    return crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey->data()),
                               reinterpret_cast<unsigned char*>(secretKey->data())) == 0;
}

QByteArray SignFile(const QString& path, const QByteArray& secretKey, QString* error)
{
    if (!SodiumReady()) {
        *error = QStringLiteral("libsodium cannot be started");
        return {};
    }
    // The library gets no length with the key and would read past the end of a shorter one.
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        *error = QStringLiteral("the key file holds no update key");
        return {};
    }
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashFile(path, state, error))
        return {};
    QByteArray signature(crypto_sign_BYTES, '\0');
    // The null pointer says that the signature's length is not wanted: it is the fixed size of the
    // buffer.
    crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return signature;
}

bool VerifyFileSignature(const QString& path, const QByteArray& publicKey, const QByteArray& signature, QString* error)
{
    if (!SodiumReady()) {
        *error = QStringLiteral("libsodium cannot be started");
        return false;
    }
    // The empty result of BytesFromHex for malformed text ends here too, before the file is
    // opened.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
        *error = QStringLiteral("no signature");
        return false;
    }
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashFile(path, state, error))
        return false;
    QByteArray copy = signature; // final_verify takes a writable signature
    if (crypto_sign_final_verify(&state, reinterpret_cast<unsigned char*>(copy.data()),
                                 reinterpret_cast<const unsigned char*>(publicKey.constData())) != 0) {
        *error = QStringLiteral("the signature does not verify");
        return false;
    }
    return true;
}

} // namespace ryx
