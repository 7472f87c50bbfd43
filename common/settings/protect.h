#pragma once
// Protected strings: per-user secret-box encryption of a value that must be replayed
// (a SourceSafe or login password). Key: ryx/protect.key in the user's data folder, mode 0600.

#include <QByteArray>

namespace ryx {

// The stored text: a mark prefix, then nonce and cipher text as base64. Empty on failure.
QByteArray ProtectString(const QByteArray& plain);
// True when `stored` carries the mark.
bool IsProtectedString(const QByteArray& stored);
// Restores a marked value; false when it cannot be restored (another account's key, damage).
bool UnprotectString(const QByteArray& stored, QByteArray* plain);

} // namespace ryx
