// The INI reader and writer: read, write, read again gives the same document, for the
// profile-file view and for the store's document mode.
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

// Loads the file at g_path in document mode and writes it back; the file's new content.
QByteArray Rewrite()
{
    ryx::SettingsStore store;
    if (!store.SetIniFile(g_path.c_str(), 1) || !store.SaveIniFile())
        std::abort();
    return ReadAll(g_path);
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
    if (first.Set("Fuzz", "Key", "value") && (!first.Find("fuzz", "KEY") || *first.Find("fuzz", "KEY") != "value"))
        std::abort();

    if (!ryx::WriteFileAtomic(QString::fromStdString(g_path), text, true))
        std::abort();
    const QByteArray once = Rewrite();
    if (Rewrite() != once)
        std::abort();
    return 0;
}
