#pragma once
// The client's command line: -A, -u, -p, -sa, -sp and a project name, seven words at most.

#include <QByteArray>
#include <QByteArrayList>
#include <QStringList>

namespace ryx {

struct ClientConfig;

inline constexpr int MaxCommandWords = 7;

// The command-line help of the About box.
extern const char CommandLineHelp[];

// Applies the words of `commandLine` (blank-separated, quotes group) to `config`.
void ParseClientCommandLine(ClientConfig& config, const char* commandLine);

// The words ParseClientCommandLine reads from `commandLine`: at most `maxWords`, up to the
// first empty one.
QByteArrayList CommandWords(const char* commandLine, int maxWords = MaxCommandWords);
// Applies one word as ParseClientCommandLine does.
void ApplyCommandWord(ClientConfig& config, const char* word);
// True for a word that sets the password (-p, /P and their kin).
bool IsPasswordWord(const char* word);

// Joins program arguments into one command line that ParseClientCommandLine splits back into
// the same words: a word holding a separator or a quote is put in quotes; empty words are left out.
QByteArray JoinCommandLine(const QStringList& words);

} // namespace ryx
