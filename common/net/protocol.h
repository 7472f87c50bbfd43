#pragma once
// The words spoken between RyxClient and RyxServer, and the "UPDP" chunk codec.
// Words are compared case-sensitively; a prefix includes its blank.

#include <cstring>

namespace ryx::proto {

// Client to server.
inline constexpr char LOGIN[] = "LOGIN ";        // prefix
inline constexpr char PASSW[] = "PASSW ";        // prefix
inline constexpr char RYXPING[] = "RYXPING";     // whole
inline constexpr char CHKUPDT[] = "CHKUPDT";     // whole
inline constexpr char BUILD[] = "BUILD ";        // prefix
inline constexpr char GETCLIENT[] = "GETCLIENT"; // whole
inline constexpr char UPDREADY[] = "UPDREADY";   // whole
inline constexpr char UPDP_OK[] = "UPDP-OK";     // whole

// Server to client.
inline constexpr char WPASS[] = "WPASS !";
inline constexpr char ERRAUTH[] = "ERRAUTH";
inline constexpr char SRVVER[] = "SRVVER ";
inline constexpr char PRJLIST[] = "PRJLIST";
inline constexpr char PRJNAME[] = "PRJNAME ";
inline constexpr char EPRJLIST[] = "EPRJLIST";
inline constexpr char CLIVER[] = "CLIVER ";
inline constexpr char UPDSTART[] = "UPDSTART ";
inline constexpr char UPDP[] = "UPDP ";
inline constexpr char UPDEND[] = "UPDEND";
inline constexpr char ERRCMD[] = "ERRCMD ";
inline constexpr char ERRPRJNAME[] = "ERRPRJNAME";
inline constexpr char ERRRIGHTS[] = "ERRRIGHTS";
inline constexpr char ERRBUSY[] = "ERRBUSY";
inline constexpr char ERRPBUILD[] = "ERRPBUILD";
inline constexpr char BUILDSTART[] = "BUILDSTART ";
inline constexpr char GETVSSOK[] = "GETVSSOK";
inline constexpr char ERRVSS[] = "ERRVSS";
inline constexpr char ERRBUILD[] = "ERRBUILD";
inline constexpr char BUILDEND[] = "BUILDEND";
inline constexpr char RYXPING_OK[] = "RYXPING OK";
inline constexpr char LOG[] = "LOG ";
inline constexpr char ALRT[] = "ALRT ";

// Build progress: formats for FormatText, with what fills them.
inline constexpr char BUILDSTART_FMT[] = "BUILDSTART %s";                        // project
inline constexpr char LOG_BUILDING_BEGIN_FMT[] = "LOG %s: Building begin...";    // project
inline constexpr char LOG_STILL_BUILDING_FMT[] = "LOG %s: still building, %d s"; // project, seconds
// Output file, its size, day, month, year, hour, minute, second of its last write.
inline constexpr char LOG_BUILT_FILE_FMT[] = "LOG Builded file %s : size=%lu, time: %02d.%02d.%d %02d:%02d:%02d";
inline constexpr char ALRT_FILE_MISSING_FMT[] = "ALRT Warning: file %s not exist, Build failed !"; // output file
inline constexpr char LOG_POST_BUILD_BEGIN[] = "LOG Running post-compile script...";
inline constexpr char LOG_POST_BUILD_NOT_STARTED[] = "LOG Error executing post-compile script !";
inline constexpr char LOG_POST_BUILD_FINISHED[] = "LOG Post-compile script finished";

// Newer messages: only a client that announced "RYXCAPS" sends or gets them.
inline constexpr char RYXCAPS[] = "RYXCAPS ";       // prefix, both ways: the level of newer messages
inline constexpr char RYXCAPS_FMT[] = "RYXCAPS %d"; // the level this server speaks
inline constexpr int CapsLevel = 1;
inline constexpr char QBUILD[] = "QBUILD ";   // prefix: project
inline constexpr char HISTORY[] = "HISTORY "; // prefix: limit, then an optional project
inline constexpr char GETLOG[] = "GETLOG ";   // prefix: number (0: the newest), project
inline constexpr char FOLLOW[] = "FOLLOW ";   // prefix: project
inline constexpr char CANCEL[] = "CANCEL ";   // prefix: project
inline constexpr char OUT[] = "OUT ";         // one line of a command's output
inline constexpr char HISTREC[] = "HISTREC "; // ten fields separated by tabs
inline constexpr char EHISTORY[] = "EHISTORY";
inline constexpr char LOGDATA[] = "LOGDATA "; // a piece of a log file in base64
inline constexpr char ENDLOG[] = "ENDLOG";
// The most bytes of a log file one "LOGDATA" carries: its base64 fills a frame exactly.
inline constexpr int LogChunkBytes = 3066;
inline constexpr char BUILDNUM_FMT[] = "BUILDNUM %d";                     // the build's record number
inline constexpr char FOLLOWING_FMT[] = "FOLLOWING %d %s";                // number, project
inline constexpr char ERRNOBUILD_FMT[] = "ERRNOBUILD %s";                 // project
inline constexpr char CANCELOK_FMT[] = "CANCELOK %s";                     // project
inline constexpr char ERRLOG_NO_BUILD_FMT[] = "ERRLOG No build %d of %s"; // number, project
inline constexpr char ERRLOG_NOT_KEPT_FMT[] = "ERRLOG The log of build %d of %s is no longer kept"; // number, project
// Project, login, start time (hh:mm:ss), how long.
inline constexpr char LOG_BUILT_BY_FMT[] = "LOG %s is being built by %s since %s (%s)";
// Project, position from 1, login of the running build.
inline constexpr char LOG_QUEUED_FMT[] = "LOG %s is busy: queued at position %d behind %s's build";
inline constexpr char LOG_STILL_QUEUED_FMT[] = "LOG %s: queued at position %d"; // project, position
inline constexpr char LOG_CANCELLED_FMT[] = "LOG %s: build cancelled by %s";    // project, login
inline constexpr char LOG_SERVER_STOPPING_FMT[] = "LOG Server is stopping: the build of %s was given up"; // project
inline constexpr char HISTORY_FMT[] = "HISTORY %d";  // limit; " %s" project when one is named
inline constexpr char GETLOG_FMT[] = "GETLOG %d %s"; // number (0: the newest), project
inline constexpr char GETGITOK[] = "GETGITOK ";
inline constexpr char ERRGIT[] = "ERRGIT ";
inline constexpr char BUILDNUM[] = "BUILDNUM ";
inline constexpr char ERRLOG[] = "ERRLOG ";
inline constexpr char FOLLOWING[] = "FOLLOWING ";
inline constexpr char ERRNOBUILD[] = "ERRNOBUILD ";
inline constexpr char CANCELOK[] = "CANCELOK ";
inline constexpr char GETGITOK_FMT[] = "GETGITOK %s %s"; // short hash, subject
inline constexpr char ERRGIT_FMT[] = "ERRGIT %s";        // git's first error line
// The signature of the offered client: asked for before "GETCLIENT" by a client that checks it;
// answered "UPDSIG " and 128 hexadecimal digits, or "UPDSIG" alone when the client is unsigned.
inline constexpr char GETSIG[] = "GETSIG";   // whole; needs a login
inline constexpr char UPDSIG[] = "UPDSIG";   // whole: no signature
inline constexpr char UPDSIG_[] = "UPDSIG "; // prefix: the signature follows
// The windowed download of the offered client, asked for instead of "GETCLIENT"; an older server
// answers "ERRCMD GETCLIENTW" and the client falls back to "GETCLIENT". The server sends chunks
// ahead of the acknowledgements, at most WindowBytes of the file unacknowledged.
inline constexpr char GETCLIENTW[] = "GETCLIENTW"; // whole; needs a login
inline constexpr char UPDWSTART[] = "UPDWSTART ";  // prefix: size, SHA-256 of the file (hex)
inline constexpr char UPDWSTART_FMT[] = "UPDWSTART %llu %s";
inline constexpr char UPDW[] = "UPDW ";       // prefix: offset, a blank, the bytes in base64
inline constexpr char UPDWACK[] = "UPDWACK "; // prefix: the bytes written so far
inline constexpr char UPDWACK_FMT[] = "UPDWACK %llu";
inline constexpr char UPDWEND[] = "UPDWEND"; // whole: every chunk is sent
// File bytes one "UPDW" carries: a multiple of 3, so that the base64 needs no padding but in the
// last chunk, and the message with a 10-digit offset fits a frame.
inline constexpr int WindowChunkBytes = 3048;
// The most file bytes sent and not yet acknowledged: covers a link's bandwidth-delay product (20
// MB/s at 100 ms) and stays well below the 4 MiB a slow reader may have queued.
inline constexpr long long WindowBytes = 2 * 1024 * 1024;
// The client acknowledges each time this many bytes more are written, and at the end.
inline constexpr long long WindowAckBytes = 64 * 1024;
inline constexpr char FULLLOG_FMT[] = "LOG Full log: RyxClient --console --log %s %d"; // project, record number

// Fixed texts.
inline constexpr char UPDSTART_MSG[] = "UPDSTART RyxClient.exe";
inline constexpr char SU_MARK[] = "<SU>";

// The message equals `word` exactly.
inline bool IsWhole(const char* msg, const char* word)
{
    return std::strcmp(msg, word) == 0;
}
// The message begins with `prefix` (its blank included).
inline bool HasPrefix(const char* msg, const char* prefix)
{
    return std::strncmp(msg, prefix, std::strlen(prefix)) == 0;
}
// The text after `prefix`; only valid when HasPrefix holds.
inline const char* Rest(const char* msg, const char* prefix)
{
    return msg + std::strlen(prefix);
}

// Replies of the connection: each writes its message into `out` (room for `capacity` bytes with
// the NUL), cut to fit, and returns `out`. `version` is the server's product version.
const char* ServerVersionReply(char* out, int capacity, const int version[4]); // "SRVVER %2d.%02d.%02d.%d"
const char* PingReply(char* out, int capacity, const int version[4]);          // "LOG PING OK, Server version ..."
const char* HelloReply(char* out, int capacity, const char* fullName);         // "LOG Hello, %s"
const char* ProjectNameReply(char* out, int capacity, const char* name);       // "PRJNAME %s"
// "CLIVER %d:%lu %s URL:%s", with "<SU>" when `size` is not 0.
const char* ClientOfferReply(char* out, int capacity, int build, unsigned long size, const char* url);
const char* UnknownCommandReply(char* out, int capacity, const char* text); // "ERRCMD %s"

// Bytes a chunk carries on the wire, and the decoder's buffer on the client.
inline constexpr int ChunkBytes = 256;
inline constexpr int DecodeCapacity = 512;

// The 47 characters that escape mode passes through unchanged.
inline constexpr char PassThrough[] = "abcdefghijklmnopqrstuvwxyz.,|#$%&*-+/~<>{}[]:;!";

// Encodes `n` bytes into `out` (room for 2n + 1) followed by a NUL; plain mode writes "%02X"
// pairs, escape mode passes set characters through with "_"/"^" markers. Returns the count.
int EncodeChunk(const unsigned char* data, int n, char* out, bool escapeMode);
// Decodes `text` (either mode) into at most `capacity` bytes; returns the count.
int DecodeChunk(const char* text, unsigned char* out, int capacity);

} // namespace ryx::proto
