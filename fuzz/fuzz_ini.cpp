// The INI reader and writer: read, write, read again gives the same document; a store's write
// of one key changes the file as the profile-file view says, and reads back.
#include "common/settings/profilefile.h"
#include "common/settings/settingsstore.h"

#include <QFile>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string g_folder;
std::string g_path;

QByteArray ReadAll(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Memory-backed when there is one: every rewrite is an atomic replace of the file.
    char folder[] = "/dev/shm/ryx-fuzz-ini-XXXXXX";
    if (access("/dev/shm", W_OK) != 0)
        std::memcpy(folder, "/tmp/ryx-fuzz-ini-XXXXXX", sizeof "/tmp/ryx-fuzz-ini-XXXXXX");
    if (!mkdtemp(folder))
        std::abort();
    g_folder = folder;
    g_path = g_folder + "/fuzz.ini";
    std::atexit([] {
        ::unlink(g_path.c_str());
        ::rmdir(g_folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));

    ryx::ProfileFile first;
    first.Parse(text);
    const QByteArray written = first.Serialize();
    ryx::ProfileFile second;
    second.Parse(written);
    if (second.Serialize() != written)
        std::abort();
    // A value set is the value found.
    const bool changes = first.Set("Fuzz", "Key", "value");
    if (!first.Find("fuzz", "KEY") || *first.Find("fuzz", "KEY") != "value")
        std::abort();

    if (!ryx::WriteFileAtomic(QString::fromStdString(g_path), text, true))
        std::abort();
    {
        ryx::SettingsStore store;
        if (!store.SetIniFile(g_path.c_str()) || !store.WriteString("Fuzz", "Key", "value"))
            std::abort();
        char value[16];
        store.GetString(value, "FUZZ", "key", sizeof value, "");
        if (std::strcmp(value, "value") != 0)
            std::abort();
    }
    if (ReadAll(g_path) != (changes ? first.Serialize() : text))
        std::abort();
    return 0;
}
