// Started by the utility tests: "exit N", "cwd FILE", "env FILE", "args FILE ...", "sleep S PIDFILE",
// "version".
#include "common/util/versioninfo.h"

#include <QByteArray>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char** environ;

namespace {

// Creates or truncates the file and writes the text in one go. The result doubles as the exit code
// of the probe: 0 after the write, 3 when the file cannot be opened.
int WriteLines(const char* path, const QByteArray& text)
{
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::WriteOnly))
        return 3;
    file.write(text);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 100;
    // As a QByteArray the mode is compared by content; two plain char pointers would be compared
    // by address.
    const QByteArray mode = argv[1];
    if (mode == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (mode == "cwd" && argc == 3) {
        char folder[4096];
        return getcwd(folder, sizeof folder) ? WriteLines(argv[2], QByteArray(folder) + '\n') : 4;
    }
    if (mode == "env" && argc == 3) {
        QByteArray text;
        for (char** entry = environ; *entry; ++entry)
            text += QByteArray(*entry) + '\n';
        return WriteLines(argv[2], text);
    }
    if (mode == "args" && argc >= 3) {
        QByteArray text;
        // The first two arguments are the mode and the output file, so the words to report start
        // at index 3. With none given the file is created empty.
        for (int i = 3; i < argc; ++i)
            text += QByteArray(argv[i]) + '\n';
        return WriteLines(argv[2], text);
    }
    if (mode == "sleep" && argc == 4) {
        // The id is written and the file closed before the sleep begins, so a test can read it
        // while this process is still alive.
        if (WriteLines(argv[3], QByteArray::number(static_cast<qint64>(getpid()))) != 0)
            return 3;
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "version") {
        ryx::VersionInfo info;
        ryx::ReadOwnVersionInfo(info, "040904b0", "ProductName");
        std::printf("%s|%s|%s|%d.%d.%d.%d|%s\n", qPrintable(info.productVersion), qPrintable(info.fileVersion),
                    qPrintable(info.stringValue), info.numbers[0], info.numbers[1], info.numbers[2], info.numbers[3],
                    qPrintable(ryx::ProgramPath()));
        return 0;
    }
    return 100;
}
