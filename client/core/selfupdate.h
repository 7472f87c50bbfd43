#pragma once
// The file side of the self-update, all in the program folder: RyxClient.$$$ (the download),
// RyxClient (the program) and RyxClient.bak (the previous program).

#include <QString>

namespace ryx {

inline constexpr char UpdateTempName[] = "RyxClient.$$$";
inline constexpr char UpdateProgramName[] = "RyxClient";
inline constexpr char UpdateBackupName[] = "RyxClient.bak";

// Empty when the file at `path` is the offered program: exactly `offeredSize` bytes and a version
// record with build `offeredBuild`, newer than `runningBuild`. Otherwise why it is not.
QString VerifyDownloadedProgram(const QString& path, unsigned long offeredBuild, unsigned long long offeredSize,
                                unsigned long runningBuild);

using RenameFunction = int (*)(const char* from, const char* to);

// Swaps `folder`/RyxClient.$$$ in for `folder`/RyxClient, the old program kept as RyxClient.bak
// and its permissions carried over. When the second rename fails, RyxClient comes back from the
// backup. Empty on success, otherwise the failure with the system's description of the error.
QString SwapInProgram(const QString& folder, RenameFunction renameFile = nullptr);

} // namespace ryx
