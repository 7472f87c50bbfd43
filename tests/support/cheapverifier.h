#pragma once
// An Argon2id verifier at the least cost libsodium allows: checked in microseconds, so that
// hundreds of logins cost nothing. The server takes a verifier of any cost. Whoever includes
// this links libsodium.

#include <QByteArray>

#include <sodium.h>

namespace ryx::test {

inline QByteArray CheapVerifier(const QByteArray& password)
{
    char out[crypto_pwhash_STRBYTES] = {};
    if (sodium_init() < 0 || crypto_pwhash_str(out, password.constData(), size_t(password.size()),
                                               crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0)
        return {};
    return out;
}

} // namespace ryx::test
