/*
 * Turns a command line into settings, and program arguments back into a command line.
 * ParseClientCommandLine splits with CommandWords and hands each word to ApplyCommandWord in
 * order, so a later word overrides an earlier one; JoinCommandLine adds the quotes that group a
 * word for that splitting.
 */
#include "client/core/commandline.h"

#include "client/core/clientconfig.h"
#include "common/util/text.h"
#include "common/util/utils.h"

#include <cstring>
#include <vector>

namespace ryx {

const char CommandLineHelp[] =
    "Cmd line parameters:\r\n -A = Auto-run: build and exit\r\n -uUserLogin - override user "
    "login\r\n -pPassword  - override password\r\n -saSERVER_ADDR - set RYX server "
    "adddress/IP\r\n -spSERVER_PORT - set server port\r\n PROJECT_NAME   - build project and exit";

bool IsPasswordWord(const char* word)
{
    // For a lone "-" word[1] is the terminator, so the test fails without reading past the end.
    return (word[0] == '-' || word[0] == '/') && AsciiLower(word[1]) == 'p';
}

void ApplyCommandWord(ClientConfig& config, const char* word)
{
    if (word[0] != '-' && word[0] != '/') {
        config.AutoRun = 1;
        CopyCut(config.AutoRunProject, word, sizeof config.AutoRunProject);
        return;
    }
    switch (AsciiLower(word[1])) {
    case 'a':
        config.AutoRun = 1;
        // Forgets a project named before it: "demo -A" leaves the name empty, while "-A demo"
        // keeps demo.
        config.AutoRunProject[0] = '\0';
        break;
    case 'u':
        CopyCut(config.UserLogin, word + 2, sizeof config.UserLogin);
        break;
    case 'p':
        CopyCut(config.UserPassword, word + 2, sizeof config.UserPassword);
        break;
    case 's':
        // "-sp27072" sets the port to 27072; a bare "-s" has its terminator here and changes
        // nothing.
        if (AsciiLower(word[2]) == 'a')
            CopyCut(config.Server, word + 3, sizeof config.Server);
        else if (AsciiLower(word[2]) == 'p')
            config.Port = LeadingInt(word + 3);
        break;
    default:
        break;
    }
}

void ParseClientCommandLine(ClientConfig& config, const char* commandLine)
{
    config.AutoRun = 0;
    for (const QByteArray& word : CommandWords(commandLine))
        ApplyCommandWord(config, word.constData());
}

QByteArrayList CommandWords(const char* commandLine, int maxWords)
{
    QByteArrayList words;
    if (commandLine == nullptr || commandLine[0] == '\0')
        return words;
    // No word can be longer than the line, so this buffer holds each one with its terminator.
    std::vector<char> word(std::strlen(commandLine) + 1);
    for (int n = 1; n <= maxWords; ++n) {
        if (GetToken(commandLine, word.data(), nullptr, n, 1) == 0 || word[0] == '\0')
            break;
        words << QByteArray(word.data());
    }
    return words;
}

QByteArray JoinCommandLine(const QStringList& words)
{
    QByteArray line;
    for (const QString& w : words) {
        const QByteArray word = w.toLocal8Bit();
        if (word.isEmpty())
            continue;
        if (!line.isEmpty())
            line += ' ';
        // A word such as it's goes into double quotes; one holding a double quote but no
        // apostrophe goes into single ones.
        const bool plain = std::strpbrk(word.constData(), " \t\r\n\"'") == nullptr;
        if (plain)
            line += word;
        else if (word.contains('"') && !word.contains('\''))
            line += '\'' + word + '\'';
        else
            line += '"' + word + '"';
    }
    return line;
}

} // namespace ryx
