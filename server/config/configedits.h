#pragma once
// The preferences sheet's working copies of the configuration, the edits its pages make to them,
// and the copy back into the live ServerConfig on OK. No widgets: the pages drive these.

#include "server/config/serverconfig.h"

#include <QByteArray>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ryx {

// The server-wide settings the Common page edits.
struct CommonSettings
{
    int Port = ServerConfig::DefaultPort;
    int WriteLog = 0;
    char VssLogin[34] = {};
    char VssPassword[34] = {};
    int ClientBuild = 0;
    char ClientUrl[300] = {};
};

// One user as the Users page edits it. User.Password stays the stored verifier unless a password
// is typed; the typed text is hashed by ConfigEdits::Apply and never reaches ServerConfig.
class UserEdit
{
public:
    UserEdit() = default;
    explicit UserEdit(const UserInfo& user) : User(user) {}
    UserEdit(const UserEdit&) = default;
    UserEdit(UserEdit&&) = default;
    UserEdit& operator=(const UserEdit& other);
    UserEdit& operator=(UserEdit&& other) noexcept;
    ~UserEdit() { ForgetTypedPassword(); }

    // A new password for the user; an empty text is a password too (Add with an empty box).
    void TypePassword(const QByteArray& typed);
    bool PasswordTyped() const { return m_typed; }
    const QByteArray& TypedPassword() const { return m_typedPassword; }
    void ForgetTypedPassword();

    UserInfo User;

private:
    bool m_typed = false;
    QByteArray m_typedPassword;
};

// The id for a new project or user: start at 100 and, walking the list in order, move to id + 100
// whenever a record's id is at least the current value. The result is above every id in the list
// (empty: 100; 100 and 150: 200; 150 and 300: 400). Where that would pass the largest int, the
// lowest unused id from 100 up.
int NextId(const std::vector<ProjectInfo>& projects);
int NextId(const std::vector<UserInfo>& users);
int NextId(const std::vector<UserEdit>& users);

// Sets the permission of (userId, projectId), searching from the last entry; appends the pair when
// it has none. An entry set to 0 stays in the list.
void SetRight(std::vector<RightInfo>& rights, int userId, int projectId, int permission);
// Removes every entry of the user.
void RemoveUserRights(std::vector<RightInfo>& rights, int userId);
// Removes every entry on one of `projectIds`.
void RemoveProjectRights(std::vector<RightInfo>& rights, const std::vector<int>& projectIds);
// The same on a table, its matrix included; RemoveProjectRights says whether an entry went.
void SetRight(RightsTable& rights, int userId, int projectId, int permission);
void RemoveUserRights(RightsTable& rights, int userId);
bool RemoveProjectRights(RightsTable& rights, const std::vector<int>& projectIds);

// What the caller of ConfigEdits::Apply needs to know.
struct CopyBackResult
{
    // False when a typed password could not be hashed: nothing was copied, the sheet stays open.
    bool Applied = false;
    // The port differs from the live one: it takes effect at the next start.
    bool PortChanged = false;
};

// The working copies of one preferences sheet. Each page's copy is taken from the live
// configuration, under its lock, when the page is first opened; only opened pages are copied back.
class ConfigEdits
{
public:
    // `lock` is the one that guards `live` (g_serverLock). Takes the Common settings.
    ConfigEdits(ServerConfig& live, std::recursive_mutex& lock);
    ~ConfigEdits();
    ConfigEdits(const ConfigEdits&) = delete;
    ConfigEdits& operator=(const ConfigEdits&) = delete;

    CommonSettings Common;

    // A [Server] key besides the Common settings, by its name in the key table: its working
    // value, taken from the live configuration at the first call. Apply copies back every key
    // opened so.
    struct KeyValue
    {
        int number = 0;
        QByteArray text;
    };
    KeyValue& ServerKey(const char* name);

    // Projects page.
    bool ProjectsOpened() const { return m_projects.has_value(); }
    // The working project list; the first call copies it from the live configuration.
    std::vector<ProjectInfo>& OpenProjects();
    // Appends `project` as a new one: NextId, no last build, not busy. 0 (and nothing appended)
    // for an empty name, which would end the list at the next load; else the new id.
    int AddProject(ProjectInfo project);
    // Removes the project at `index` and remembers its id: its rights go with it.
    void DeleteProject(size_t index);
    const std::vector<int>& DeletedProjects() const { return m_deletedProjects; }

    // Users page.
    bool UsersOpened() const { return m_users.has_value(); }
    // The working user list; the first call copies the users and the rights (without the rights
    // on projects deleted in this sheet) from the live configuration.
    std::vector<UserEdit>& OpenUsers();
    // The working rights; opens the users page's copies if needed.
    RightsTable& Rights();
    // Appends `user` with NextId as its id. 0 (and nothing appended) for an empty login; else the
    // new id. Its rights are set afterwards with SetRight on Rights().
    int AddUser(UserEdit user);
    // Removes the user at `index` and all of that user's rights.
    void DeleteUser(size_t index);

    // The projects the Users page lists, as (Id, Name): the working list once the Projects page is
    // opened, else the live one.
    std::vector<std::pair<int, QByteArray>> ListedProjects() const;

    // Replaces each typed password by its verifier in the working users and forgets the text.
    // Takes no lock: call it from any one thread. False when a hash failed (out of memory); the
    // passwords hashed until then stay hashed.
    bool HashTypedPasswords();

    // OK: HashTypedPasswords (without the lock), then, holding the lock, copies back in
    // this order: the Common settings and the opened [Server] keys; the projects if opened, each keeping the Busy,
    // LastBuildTime and LastBuildUser of the live record with its Id; the users and rights if
    // opened (their rights on deleted projects are gone already: dropped when the project was
    // deleted or when the Users page copied them); else the live rights on deleted projects are
    // dropped.
    // Sets ConfigModified when anything was copied, so the close saves again if the caller's save
    // fails. The caller saves afterwards.
    CopyBackResult Apply();

private:
    ServerConfig& m_live;
    std::recursive_mutex& m_lock;
    std::optional<std::vector<ProjectInfo>> m_projects;
    std::optional<std::vector<UserEdit>> m_users;
    RightsTable m_rights;
    std::vector<int> m_deletedProjects;
    std::map<QByteArray, KeyValue> m_serverKeys;
};

} // namespace ryx
