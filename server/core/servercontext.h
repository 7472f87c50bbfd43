#pragma once
// What a running server knows of itself: read at start and kept for the runtime's life.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <mutex>

namespace ryx {

// What "CHKUPDT" offers of the client program file. The version record is read again only when
// the file's size, modification time or identity change, and never under g_serverLock: reading
// a large file there held every connection up. Any thread.
class ClientFileOffer
{
public:
    struct Offer
    {
        bool exists = false;    // a regular file is there
        unsigned long size = 0; // its size in bytes
        bool hasRecord = false; // it carries a version record
        int build = 0;          // the build number of that record
    };

    Offer Read(const QString& path);
    // How many times the file was read whole (the cache missed).
    int Reads() const { return m_nReads.load(); }

private:
    struct Key
    {
        unsigned long long dev = 0, ino = 0, size = 0;
        long long mtimeSec = 0, mtimeNsec = 0;
        bool operator==(const Key&) const = default;
    };

    std::mutex m_mutex;
    bool m_bCached = false;
    QString m_path;
    Key m_key;
    Offer m_offer;
    std::atomic<int> m_nReads{0};
};

struct ServerContext
{
    int version[4] = {0, 0, 0, 0}; // the server's own product version
    QString programFolder;         // with trailing "/"
    QString clientProgramPath;     // programFolder + "RyxClient"
    // False once the server has begun to close: nothing more is sent to clients.
    std::atomic<bool> running{true};
    // The client program file's offer, cached by size and modification time.
    ClientFileOffer clientOffer;
    // The TLS listener's port, 0 without one; set before any connection is accepted.
    int tlsPort = 0;

    // Sets programFolder (a trailing "/" added) and the client program path in it.
    void SetProgramFolder(const QString& folder);
};

// The signature offered with the client program at `clientProgramPath`: the 128 hexadecimal
// digits of RyxClient.sig beside it, or empty when there is none, it is no signature, or the
// program is newer than it (a program replaced after it was signed is offered unsigned). Any
// thread; reads two small files' times and one line.
QByteArray OfferedClientSignature(const QString& clientProgramPath);
// The event line of a start whose client program is newer than its RyxClient.sig: empty when
// there is no program, no signature, or the signature is as new as the program.
QString UnsignedClientNotice(const QString& clientProgramPath);

// Fills `context` from the running program: own version record, its folder, the client file.
void LoadServerContext(ServerContext& context);

} // namespace ryx
