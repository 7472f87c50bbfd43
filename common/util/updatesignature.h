#pragma once
// Signatures of the offered client program: Ed25519ph (libsodium's multi-part crypto_sign), so
// that a program of any size is read in pieces and never held whole. The signature is kept as 128
// hexadecimal digits on one line in RyxClient.sig, the public key as 64 in the client's UpdateKey.

#include <QByteArray>
#include <QString>

namespace ryx {

inline constexpr char UpdateSignatureName[] = "RyxClient.sig";
inline constexpr int UpdateKeyHexSize = 64;
inline constexpr int UpdateSignatureHexSize = 128;

// The bytes of `hex` (upper or lower case, blanks around allowed) when it is exactly `bytes` long,
// else empty.
QByteArray BytesFromHex(const QByteArray& hex, int bytes);

// A new key pair: the 64-byte secret key and the 32-byte public key. False when libsodium fails.
bool MakeUpdateKeyPair(QByteArray* secretKey, QByteArray* publicKey);

// The 64-byte signature of the file at `path` with `secretKey`; empty, with `error` said, when the
// file cannot be read or the key is none.
QByteArray SignFile(const QString& path, const QByteArray& secretKey, QString* error);

// True when `signature` (64 bytes) of the file at `path` verifies against `publicKey` (32 bytes).
// False, with `error` said, otherwise.
bool VerifyFileSignature(const QString& path, const QByteArray& publicKey, const QByteArray& signature, QString* error);

} // namespace ryx
