#pragma once
// Path, text, file and process utilities shared by both programs. Texts are 8-bit.

#include <QByteArray>
#include <QDateTime>

namespace ryx {

// Index of the first `ch` at or after `start`, or -1.
int FindCharForward(int ch, const char* text, int start);
// Index of the last `ch` among the first `limit` characters (all when limit is 0), or -1.
int FindCharBackward(int ch, const char* text, int limit);
// Folder "1", base name "2", extension "3" of `path`, in path order (at most 259 characters).
QByteArray ExtractPathParts(const char* path, const char* selector);

// True when a file matches `path` ("*" and "?" in its last part: the first match in name order;
// folders never match). `size` gets the whole length; `lastWrite` is UTC. Outputs untouched on false.
bool GetFileInfo(const char* path, unsigned long* size, QDateTime* lastWrite);

// Process exit code for a process still running when the wait ran out.
constexpr unsigned long StillActive = 259;

// Starts `commandLine` (words split as Windows programs expect; the first is the program,
// searched on PATH) in `startFolder` (null: ours) with exactly `environment` (a block of
// "NAME=value\0" entries ending with a second "\0"; null: ours). 0 when started, -1 and the
// errno in *exitCode when not. timeoutSeconds 0: returns at once; negative: waits without
// limit; positive: at the limit *exitCode is StillActive and the process keeps running.
int RunProcess(const char* commandLine, int timeoutSeconds, const char* startFolder, unsigned long* exitCode,
               const char* environment);

// Makes sure the folder `path` and those above it exist: 1 existed (or empty path),
// 2 the last folder was created, 0 a folder cannot be created (also a file in the way, and any
// well-formed UNC path: there are no network shares here), -4 a UNC path (two backslashes,
// server, share) with no folder below the share. A backslash separates like "/".
int CreateFolderPath(const char* path);

// The n-th token (from 1) of `text` into `token` (which holds strlen(text)+1); its length.
int GetToken(const char* text, char* token, const char* separators, int n, int quoteMode);
// Index where the n-th token starts; -1 when fewer tokens; 0 for the failure cases.
int FindToken(const char* text, const char* separators, int n, int quoteMode);

// Copies at most capacity-1 bytes of `src` and a NUL into `dst`.
void CopyCut(char* dst, const char* src, int capacity);

} // namespace ryx
