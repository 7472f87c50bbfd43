/*
 * Describes the settings of the server's ini file as data: one table per section, whose rows pair
 * a KeyInfo (name, type, default, range, rules for reading and writing) with the struct member
 * that holds the value. Key builds the basic description, the typed helpers fill in more, and
 * wrappers such as Unless and Restart add one rule each to a copy. keys::Number and keys::Text
 * then bind the result to a member. Each table is built at its first use and stays constant, so
 * AllServerKeys can join pointers from all of them, and both lookups at the end search that joined
 * list.
 */
#include "server/config/serverkeys.h"

#include <arpa/inet.h>

namespace ryx {

namespace {

// Rows must name their section through these arrays, not through a literal of the same spelling,
// because Key compares the address and not the text.
constexpr char kServer[] = "Server";
constexpr char kProjects[] = "Projects";
constexpr char kUsers[] = "Users";
constexpr char kRights[] = "Rights";
// The highest number a 16-bit TCP port can have; 65536 is already out of range for the three port
// keys.
constexpr int kPortMax = 65535;
// A plain password from an older file holds at most this many characters.
constexpr int kPlainPasswordMax = 31;

// The base of every KeyInfo here. It sets no default number and no out-of-range rule, so those
// keep what KeyInfo starts with until a helper or the table sets them. The strings are kept as
// pointers or copied as KeyInfo decides, so pass literals or the constants above, which live as
// long as the program.
KeyInfo Key(const char* section, const char* name, KeyType type, const char* help)
{
    KeyInfo info;
    info.section = section;
    info.name = name;
    info.type = type;
    // A pointer comparison: it is true because the tables pass the very same array. A new section
    // with numbered keys ("Id 1", "Id 2") has to be added here, or its rows count as plain keys.
    // [Rights] stays unindexed, since its key is made of two ids and not of a word and a running
    // number.
    info.indexed = section == kProjects || section == kUsers;
    info.help = help;
    // A flag is 0 or 1, so its upper limit is set here and FlagInfo needs no range arguments.
    if (type == KeyType::Bool)
        info.max = 1;
    return info;
}

// Takes the limits as inclusive values, as the port rows show with 1 and 65535. The default is not
// checked against them: TlsPort passes default 0 with a minimum of 1. INT_MIN and INT_MAX in a row
// mean that the int type itself is the only limit.
KeyInfo NumberInfo(const char* section, const char* name, int defaultNumber, int min, int max, OutOfRange outOfRange,
                   const char* help)
{
    KeyInfo info = Key(section, name, KeyType::Int, help);
    info.defaultNumber = defaultNumber;
    info.min = min;
    info.max = max;
    info.outOfRange = outOfRange;
    return info;
}

// The default is passed on as a number, 0 for off and 1 for on; the upper limit of 1 comes from
// Key through the Bool type.
KeyInfo FlagInfo(const char* section, const char* name, int defaultNumber, const char* help)
{
    KeyInfo info = Key(section, name, KeyType::Bool, help);
    info.defaultNumber = defaultNumber;
    return info;
}

// Has no argument for an out-of-range rule. A text that must be refused when it is malformed gets
// outOfRange set afterwards, as the two address keys do.
KeyInfo TextInfo(const char* section, const char* name, const char* help)
{
    return Key(section, name, KeyType::Text, help);
}

// Works on its own copy and returns it, so calls can be nested around a helper. Unless, Restart
// and EndsList each set a different field, so the order of nesting does not matter. Only `written`
// has a second user: the LastBuildUser row sets it to WithKey, and combining both would leave
// whichever was set last.
KeyInfo Unless(KeyInfo info)
{
    info.written = Written::UnlessDefault;
    return info;
}

// Marks a key whose new value waits for the next start. The listener addresses, ports and TLS
// files carry it, as does MaxConnections; a row without it tells the user of the table that no
// restart is needed.
KeyInfo Restart(KeyInfo info)
{
    info.needsRestart = true;
    return info;
}

// For keys of a numbered section without which an entry does not count: Id and Name of a project,
// Id and Login of a user. With entries 1, 2 and 4 in the file, the absent Id 3 ends the list after
// 2, so entries have to be numbered without gaps.
KeyInfo EndsList(KeyInfo info)
{
    info.endsList = true;
    return info;
}

} // namespace

// Returns the same table at each call. Callers may keep references and pointers to its rows, since
// the vector is const and never grows after it is built.
const std::vector<BoundKey<ServerConfig>>& ServerKeys()
{
    using C = ServerConfig;
    // The lambda runs once, at the first call; the language makes other threads wait until a
    // function's static is complete. It exists so that rows needing more than a helper offers can
    // be prepared as locals before the list is put together.
    static const std::vector<BoundKey<C>> table = [] {
        KeyInfo port = NumberInfo(kServer, "Port", C::DefaultPort, 1, kPortMax, OutOfRange::Refused,
                                  "TCP port to listen on; a change takes effect at the next start");
        // The range starts at 1, so 0 is no ordinary value for Port; this ties the zero to the TLS
        // port. The link is by name, so the text must stay equal to the name in the TlsPort row.
        port.zeroWith = "TlsPort";
        port.needsRestart = true;
        // Built with Key directly, because no helper makes the ProtectedText type, which sets this
        // key apart from an ordinary text for the code that reads and writes it.
        KeyInfo vssPassword = Key(kServer, "VssPassword", KeyType::ProtectedText,
                                  "its password; written back protected with a per-user key "
                                  "(~/.local/share/ryx/protect.key); a plain one is accepted");
        // The default 0 lies outside the range of 1 to 65535 and stands for no listener. Refused
        // applies to a wrong number: 70000 is not pulled down to 65535, which would open a port
        // nobody asked for.
        KeyInfo tlsPort = Restart(Unless(NumberInfo(kServer, "TlsPort", 0, 1, kPortMax, OutOfRange::Refused,
                                                    "a second listener with TLS on this port; 0: none")));
        KeyInfo listenAddress = Restart(Unless(TextInfo(kServer, "ListenAddress",
                                                        "the one address (IPv4 or IPv6) the listeners of Port and "
                                                        "TlsPort bind to; empty: every address; another text "
                                                        "refuses the file")));
        // Set by hand because TextInfo takes no such rule. IsIpAddress below is the matching test
        // for the text.
        listenAddress.outOfRange = OutOfRange::Refused;
        // Here 0 is inside the range, unlike for Port and TlsPort, so switching the page off by an
        // explicit 0 is an ordinary value.
        KeyInfo httpPort = Restart(Unless(NumberInfo(kServer, "HttpPort", 0, 0, kPortMax, OutOfRange::Refused,
                                                     "port of the web page and its JSON under /api/; 0: none")));
        KeyInfo httpAddress =
            Restart(Unless(TextInfo(kServer, "HttpAddress",
                                    "the address (IPv4 or IPv6) the web page binds to; empty: 127.0.0.1; another "
                                    "text refuses the file")));
        httpAddress.outOfRange = OutOfRange::Refused;
        // The order of the rows is the order of the keys for everything that walks the table, so a
        // new row belongs where its key should stand in the file. The out-of-range rule is chosen
        // per key: Refused for ports, Default for time spans and counts, Kept for ClientBuild.
        return std::vector<BoundKey<C>>{
            keys::Number(&C::Port, port),
            keys::Number(&C::WriteLog,
                         FlagInfo(kServer, "WriteLog", 0, "1: event lines are also appended to RyxServer.log")),
            keys::Number(&C::MinToTray,
                         FlagInfo(kServer, "MinToTray", 1, "the windowed server minimises to the notification area")),
            keys::Text(&C::VssLogin, TextInfo(kServer, "VssLogin", "SourceSafe account, given to ss as -YLOGIN")),
            keys::Text(&C::VssPassword, vssPassword),
            keys::Number(
                &C::ClientBuild,
                NumberInfo(kServer, "ClientBuild", 0, 0, INT_MAX, OutOfRange::Kept,
                           "build number offered for self-update when no RyxClient file is in the program folder")),
            keys::Text(&C::ClientUrl, TextInfo(kServer, "ClientUrl", "address sent to clients with the update answer")),
            keys::Number(&C::KeepAliveInterval,
                         Unless(NumberInfo(
                             kServer, "KeepAliveInterval", C::DefaultKeepAliveInterval, 1, INT_MAX, OutOfRange::Default,
                             "seconds of a running command without a message before \"still building\" is sent"))),
            keys::Number(
                &C::FetchTimeout,
                Unless(NumberInfo(kServer, "FetchTimeout", C::DefaultFetchTimeout, 1, INT_MAX, OutOfRange::Default,
                                  "seconds a SourceSafe or git fetch may run before it is stopped"))),
            keys::Number(&C::LogKeep,
                         Unless(NumberInfo(kServer, "LogKeep", C::DefaultLogKeep, 1, INT_MAX, OutOfRange::Default,
                                           "build log files kept per project under builds/, the newest ones"))),
            keys::Number(
                &C::LoginFailLimit,
                Unless(NumberInfo(kServer, "LoginFailLimit", C::DefaultLoginFailLimit, 0, INT_MAX, OutOfRange::Default,
                                  "failed logins from one address within LoginFailWindow before its logins are "
                                  "refused for LoginFailWindow; 0: no limit"))),
            keys::Number(
                &C::LoginFailWindow,
                Unless(NumberInfo(kServer, "LoginFailWindow", C::DefaultLoginFailWindow, 1, INT_MAX,
                                  OutOfRange::Default, "seconds over which failed logins count, and of the refusal"))),
            keys::Number(&C::MaxConnections,
                         Restart(Unless(NumberInfo(kServer, "MaxConnections", 0, 0, INT_MAX, OutOfRange::Default,
                                                   "connections at once; more are closed at once; 0: as many as "
                                                   "the descriptor limit leaves room for beside the builds")))),
            keys::Number(
                &C::LoginGraceTime,
                Unless(NumberInfo(kServer, "LoginGraceTime", C::DefaultLoginGraceTime, 0, INT_MAX, OutOfRange::Default,
                                  "seconds a connection may take to log in, from its start or its last "
                                  "refused password; 0: no limit"))),
            keys::Number(&C::TlsPort, tlsPort),
            keys::Text(&C::TlsCertificate, Restart(Unless(TextInfo(kServer, "TlsCertificate",
                                                                   "PEM certificate file of the TLS listener "
                                                                   "(relative: from the program folder)")))),
            keys::Text(&C::TlsKey, Restart(Unless(TextInfo(kServer, "TlsKey",
                                                           "PEM key file of the TLS listener (relative: from the "
                                                           "program folder)")))),
            keys::Text(&C::ListenAddress, listenAddress),
            keys::Text(&C::DistccHosts,
                       Unless(TextInfo(kServer, "DistccHosts",
                                       "the compile farm in distcc's host syntax: blanks separate hosts, a comma "
                                       "starts a host's options (build1/8,lzo; @host for ssh); for projects with "
                                       "Distribute"))),
            keys::Number(&C::HistoryKeep,
                         Unless(NumberInfo(kServer, "HistoryKeep", C::DefaultHistoryKeep, 1, INT_MAX,
                                           OutOfRange::Default, "build records kept per project, the newest"))),
            keys::Number(&C::NotifyBuilds, Unless(FlagInfo(kServer, "NotifyBuilds", 0,
                                                           "1: the windowed server shows a notification at each "
                                                           "build's end"))),
            keys::Number(&C::HttpPort, httpPort),
            keys::Text(&C::HttpAddress, httpAddress),
            keys::Number(&C::HttpTls,
                         Restart(Unless(FlagInfo(kServer, "HttpTls", 0,
                                                 "1: the web page is served over TLS with TlsCertificate and "
                                                 "TlsKey")))),
            keys::Number(&C::HttpSessionMinutes,
                         Unless(NumberInfo(kServer, "HttpSessionMinutes", C::DefaultHttpSessionMinutes, 1, INT_MAX,
                                           OutOfRange::Default, "minutes a web page login lasts"))),
            keys::Text(&C::HttpTrustedProxies,
                       Unless(TextInfo(kServer, "HttpTrustedProxies",
                                       "addresses of reverse proxies (blanks or commas between them) whose "
                                       "X-Forwarded-For (the client) and X-Forwarded-Proto (https) are believed"))),
            keys::Number(&C::MetricsPublic,
                         Unless(FlagInfo(kServer, "MetricsPublic", 0, "1: /metrics is readable without a login"))),
        };
    }();
    return table;
}

// One table serves all projects: its rows bind to members of ProjectInfo, not to one object, and
// the same row applies to entry 1, 2 and so on.
const std::vector<BoundKey<ProjectInfo>>& ProjectKeys()
{
    using P = ProjectInfo;
    static const std::vector<BoundKey<P>> table = [] {
        // Prepared apart from the list because WithKey also needs the name of the partner key,
        // which no wrapper sets.
        KeyInfo lastBuildUser = NumberInfo(kProjects, "LastBuildUser", 0, INT_MIN, INT_MAX, OutOfRange::Kept,
                                           "Id of the user whose build last succeeded; written by the server");
        lastBuildUser.written = Written::WithKey;
        // Must match the name in the LastBuildTime row. That row is left out while it has its
        // default, and the user id follows it, so the pair stays together in the file.
        lastBuildUser.writtenWith = "LastBuildTime";
        // Choices of a small number use Clamped: SendOutput and Distribute run from 0 to 2, so a 5
        // in the file becomes 2 instead of falling back to the default.
        return std::vector<BoundKey<P>>{
            keys::Number(&P::Id,
                         EndsList(NumberInfo(kProjects, "Id", 0, INT_MIN, INT_MAX, OutOfRange::Kept,
                                             "project id, not 0; rights refer to it; 0 or none ends the list"))),
            keys::Text(&P::Name, EndsList(TextInfo(kProjects, "Name",
                                                   "the name clients see and build by (case ignored); "
                                                   "empty ends the list"))),
            keys::Text(&P::VssName, TextInfo(kProjects, "VssName",
                                             "SourceSafe project path without $/; empty (and no "
                                             "GitUrl): nothing is fetched")),
            keys::Text(&P::CompileCmd, TextInfo(kProjects, "CompileCmd",
                                                "compile command, started without a shell; "
                                                "empty: no compile step")),
            keys::Text(&P::CompileDir,
                       TextInfo(kProjects, "CompileDir", "start folder of the compile command; empty: OutPath")),
            keys::Text(&P::Compiled, TextInfo(kProjects, "Compiled",
                                              "full path of the file the compile must produce; also "
                                              "what <<FILE>> stands for")),
            keys::Text(&P::OutPath, TextInfo(kProjects, "OutPath",
                                             "working folder: sources are fetched into it, the "
                                             "commands run in it")),
            keys::Text(&P::VssDb, TextInfo(kProjects, "VssDb",
                                           "name of a database in registry.ini's Databases section; "
                                           "empty: ss uses its default")),
            keys::Text(&P::PostProcessCmd, TextInfo(kProjects, "PostProcessCmd",
                                                    "command run after a successful build, "
                                                    "<<FILE>> replaced by Compiled")),
            keys::Text(&P::LastBuildTime, Unless(TextInfo(kProjects, "LastBuildTime",
                                                          "local time of the last successful "
                                                          "build; written by the server"))),
            keys::Number(&P::LastBuildUser, lastBuildUser),
            keys::Number(&P::IgnoreExitCode, Unless(FlagInfo(kProjects, "IgnoreExitCode", 0,
                                                             "1: the exit codes of the commands are not looked at"))),
            keys::Number(
                &P::SendOutput,
                Unless(NumberInfo(kProjects, "SendOutput", P::DefaultSendOutput, 0, 2, OutOfRange::Clamped,
                                  "build output to the client: 0 none, 1 the last lines of a failed build, 2 every "
                                  "line"))),
            keys::Text(&P::GitUrl, Unless(TextInfo(kProjects, "GitUrl",
                                                   "the repository's address; set: sources come from git "
                                                   "instead of SourceSafe"))),
            keys::Text(&P::GitRef, Unless(TextInfo(kProjects, "GitRef",
                                                   "a branch, a tag or a full commit hash; empty: the "
                                                   "remote's default branch"))),
            keys::Number(&P::GitClean,
                         Unless(FlagInfo(kProjects, "GitClean", 0, "1: git clean -ffdx after the checkout"))),
            keys::Number(&P::Distribute,
                         Unless(NumberInfo(kProjects, "Distribute", 0, 0, 2, OutOfRange::Clamped,
                                           "compiles spread over DistccHosts: 0 no, 1 distcc, 2 distcc's pump mode"))),
            keys::Number(&P::Ccache, Unless(FlagInfo(kProjects, "Ccache", 0, "1: ccache in front of the compiler"))),
        };
    }();
    return table;
}

// As with the projects, one table for all users; only the password needs a row made by hand.
const std::vector<BoundKey<UserInfo>>& UserKeys()
{
    using U = UserInfo;
    static const std::vector<BoundKey<U>> table = [] {
        // keys::Text is not used here since the row needs its own type, Verifier, and its own
        // limit. A BoundKey made by hand has to be given each accessor itself.
        BoundKey<U> password;
        password.info = Key(kUsers, "Password", KeyType::Verifier,
                            "the password's Argon2id verifier; a plain password is accepted and replaced by its "
                            "verifier at once");
        // Applies to a plain password. The verifier that replaces it is a much longer text, so
        // this number must not be used to cut what is stored.
        password.info.max = kPlainPasswordMax;
        // The accessors move the bytes unchanged in both directions; no hashing takes place here,
        // so what setText is given is what the member holds afterwards.
        password.getText = [](const U& u) { return u.Password; };
        password.setText = [](U& u, const QByteArray& value) { u.Password = value; };
        // Gives the address of the member inside the given object, without its type, which lets
        // code tell which member a row covers.
        password.field = [](const U& u) -> const void* { return &u.Password; };
        return std::vector<BoundKey<U>>{
            keys::Number(&U::Id, EndsList(NumberInfo(kUsers, "Id", 0, INT_MIN, INT_MAX, OutOfRange::Kept,
                                                     "user id, not 0; rights refer to it; 0 or none ends the list"))),
            keys::Text(&U::Login,
                       EndsList(TextInfo(kUsers, "Login", "login name (case ignored); empty ends the list"))),
            password,
            keys::Text(&U::Name, TextInfo(kUsers, "Name", "the full name in the greeting after login")),
            keys::Number(&U::Enabled, FlagInfo(kUsers, "Enabled", 1, "0: the user cannot log in")),
        };
    }();
    return table;
}

// A single row describes every right. Its name is a pattern: the file holds keys such as "3-7" for
// user 3 and project 7, so the name is not one to look up literally in the file.
const std::vector<BoundKey<RightInfo>>& RightKeys()
{
    static const std::vector<BoundKey<RightInfo>> table{
        keys::Number(&RightInfo::Permission,
                     Unless(NumberInfo(kRights, "USERID-PROJECTID", 0, INT_MIN, INT_MAX, OutOfRange::Kept,
                                       "non-zero: the user with that Id may see and build the project with that Id"))),
    };
    return table;
}

// The pointers lead into the section tables, which live until the program ends.
const std::vector<const KeyInfo*>& AllServerKeys()
{
    // The tables are completed while this list is being built, so at exit the list is destroyed
    // before them and never holds pointers to dead rows.
    static const std::vector<const KeyInfo*> all = [] {
        std::vector<const KeyInfo*> keys = Infos(ServerKeys());
        // Sections are appended in the order given here, after [Server]; a fifth table has to be
        // added to this list to be found by FindServerKey.
        for (const auto& part : {Infos(ProjectKeys()), Infos(UserKeys()), Infos(RightKeys())})
            keys.insert(keys.end(), part.begin(), part.end());
        return keys;
    }();
    return all;
}

// The result points to a row of a static table: it must not be deleted, and it may be kept.
const KeyInfo* FindServerKey(const char* section, const char* name)
{
    return FindKey(AllServerKeys(), section, name);
}

// Empty text gives false, so a caller for whom empty means a default address has to test for that
// first. Host names, and an IPv6 address in brackets such as "[::1]", are no addresses here
// either.
bool IsIpAddress(const QByteArray& text)
{
    // Large enough for both families: IPv6 fills 16 bytes, IPv4 only 4. The bytes themselves are
    // not used.
    unsigned char address[sizeof(struct in6_addr)];
    // Compared with 1 because inet_pton also returns 0 for malformed text and -1 for an
    // unsupported family; a plain truth test would take -1 for success.
    return ::inet_pton(AF_INET, text.constData(), address) == 1 ||
           ::inet_pton(AF_INET6, text.constData(), address) == 1;
}

// A misspelled name shows up as a limit of 0, not as an error.
int ServerKeyMaxLength(const char* section, const char* name)
{
    const KeyInfo* key = FindServerKey(section, name);
    return key ? key->MaxLength() : 0;
}

} // namespace ryx
