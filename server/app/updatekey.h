#pragma once
// The administrator's commands for signed client updates, run instead of the server:
//   RyxServer --make-update-key KEYFILE            a new Ed25519 key pair; the secret key goes to
//                                                  KEYFILE (mode 0600, never over an existing
//                                                  file), "UpdateKey=<64 hex digits>" is printed
//   RyxServer --sign-update KEYFILE [--dir FOLDER] RyxClient.sig beside FOLDER's RyxClient
// Each exits 0 on success, 1 with the reason on standard error.

#include <optional>

namespace ryx {

// The exit code of the update-key command on the command line, or nothing when it names none.
std::optional<int> RunUpdateKeyCommand(int argc, char* argv[]);

} // namespace ryx
