/*
 * Holds the edits of an open preferences sheet in working copies and writes them to the live
 * configuration in one locked step. Project and user lists are copied under the lock when first
 * asked for, and later adds, deletes and rights changes touch only those copies. Ids of deleted
 * projects link the two lists: they strip rights from the users page's copy, or from the live
 * rights when that page was never opened. Apply hashes typed passwords and prepares its lists
 * before it takes the lock, then compares, copies and swaps.
 */
#include "server/config/configedits.h"

#include "common/util/utils.h"
#include "server/config/serverkeys.h"

#include <QHash>
#include <QSet>

#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace ryx {

namespace {

template <class List, class IdOf> int NextIdOf(const List& list, IdOf idOf)
{
    // Wider than int, because an id near INT_MAX plus 100 would overflow before the range check
    // below. List order matters: ids 150, 100 give 250, while 100, 150 give 200.
    long long next = 100;
    for (const auto& record : list) {
        if (idOf(record) >= next)
            next = idOf(record) + 100LL;
    }
    if (next <= INT_MAX)
        return static_cast<int>(next);
    // Ids near the top of the range: no id above them all exists, but a gap does (the lists hold
    // far fewer records than there are ids).
    QSet<int> used;
    for (const auto& record : list)
        used.insert(idOf(record));
    // With ids 100, 101 and INT_MAX the walk above ends past the int range, and this search
    // returns 102.
    int id = 100;
    while (used.contains(id))
        ++id;
    return id;
}

// The Common page's settings, from the live configuration to the working copy or back.
template <class To, class From> void CopyCommonSettings(To& to, const From& from)
{
    // Used in both directions, so each text's limit is the size of the target's array, not the
    // source's.
    to.Port = from.Port;
    to.WriteLog = from.WriteLog;
    CopyCut(to.VssLogin, from.VssLogin, sizeof to.VssLogin);
    CopyCut(to.VssPassword, from.VssPassword, sizeof to.VssPassword);
    to.ClientBuild = from.ClientBuild;
    CopyCut(to.ClientUrl, from.ClientUrl, sizeof to.ClientUrl);
}

// Has to compare the same fields that CopyCommonSettings copies: a field missing here would reach
// the live configuration without ConfigModified being set for it.
bool SameCommonSettings(const CommonSettings& c, const ServerConfig& live)
{
    return c.Port == live.Port && c.WriteLog == live.WriteLog && std::strcmp(c.VssLogin, live.VssLogin) == 0 &&
           std::strcmp(c.VssPassword, live.VssPassword) == 0 && c.ClientBuild == live.ClientBuild &&
           std::strcmp(c.ClientUrl, live.ClientUrl) == 0;
}

// Only build threads change these while the sheet is open; the live values win.
void KeepBuildFields(std::vector<ProjectInfo>& working, const std::vector<ProjectInfo>& live)
{
    // Records sharing an Id are paired in list order, so an unchanged list keeps every record's own.
    QHash<int, std::vector<const ProjectInfo*>> byId;
    // The pointers refer to the live list itself, so it must neither change nor be swapped until
    // the loop below is done.
    for (const ProjectInfo& p : live)
        byId[p.Id].push_back(&p);
    // Counts the live records already handed out per id. With two live and three working records
    // of id 7, the first two are paired in order and the third keeps its own build fields.
    QHash<int, size_t> used;
    for (ProjectInfo& p : working) {
        auto found = byId.constFind(p.Id);
        if (found == byId.constEnd())
            continue;
        size_t& n = used[p.Id];
        if (n >= found->size())
            continue;
        const ProjectInfo& l = *(*found)[n++];
        p.Busy = l.Busy;
        p.LastBuildUser = l.LastBuildUser;
        std::memcpy(p.LastBuildTime, l.LastBuildTime, sizeof p.LastBuildTime);
    }
}

} // namespace

// The text being replaced is wiped first, like at destruction.
UserEdit& UserEdit::operator=(const UserEdit& other)
{
    // Without this test, assigning an object to itself would wipe the very text it is about to
    // copy.
    if (this != &other) {
        ForgetTypedPassword();
        User = other.User;
        m_typed = other.m_typed;
        m_typedPassword = other.m_typedPassword;
    }
    return *this;
}

UserEdit& UserEdit::operator=(UserEdit&& other) noexcept
{
    if (this != &other) {
        ForgetTypedPassword();
        User = std::move(other.User);
        // The source gives up its flag along with its text, so it no longer reports a typed
        // password.
        m_typed = std::exchange(other.m_typed, false);
        m_typedPassword = std::move(other.m_typedPassword);
    }
    return *this;
}

void UserEdit::TypePassword(const QByteArray& typed)
{
    // Comes first because it also resets m_typed; setting the flag afterwards makes an empty text
    // count as typed.
    ForgetTypedPassword();
    m_typedPassword = typed;
    m_typed = true;
}

void UserEdit::ForgetTypedPassword()
{
    // data() detaches a shared buffer, so only this copy's bytes are wiped.
    if (!m_typedPassword.isEmpty())
        sodium_memzero(m_typedPassword.data(), static_cast<size_t>(m_typedPassword.size()));
    // The flag falls together with the text, so HashTypedPasswords passes this user over and keeps
    // the stored verifier.
    m_typedPassword.clear();
    m_typed = false;
}

int NextId(const std::vector<ProjectInfo>& projects)
{
    return NextIdOf(projects, [](const ProjectInfo& p) { return p.Id; });
}

int NextId(const std::vector<UserInfo>& users)
{
    return NextIdOf(users, [](const UserInfo& u) { return u.Id; });
}

int NextId(const std::vector<UserEdit>& users)
{
    return NextIdOf(users, [](const UserEdit& u) { return u.User.Id; });
}

void SetRight(std::vector<RightInfo>& rights, int userId, int projectId, int permission)
{
    for (auto r = rights.rbegin(); r != rights.rend(); ++r) {
        if (r->UserId == userId && r->ProjectId == projectId) {
            r->Permission = permission;
            return;
        }
    }
    rights.push_back({userId, projectId, permission});
}

void RemoveUserRights(std::vector<RightInfo>& rights, int userId)
{
    std::erase_if(rights, [userId](const RightInfo& r) { return r.UserId == userId; });
}

void RemoveProjectRights(std::vector<RightInfo>& rights, const std::vector<int>& projectIds)
{
    if (projectIds.empty())
        return;
    // A set lets one pass over the entries do, with a hash lookup for each instead of a walk
    // through the id list.
    const QSet<int> ids(projectIds.begin(), projectIds.end());
    std::erase_if(rights, [&ids](const RightInfo& r) { return ids.contains(r.ProjectId); });
}

void SetRight(RightsTable& rights, int userId, int projectId, int permission)
{
    rights.Set(userId, projectId, permission);
}

void RemoveUserRights(RightsTable& rights, int userId)
{
    rights.RemoveUser(userId);
}

bool RemoveProjectRights(RightsTable& rights, const std::vector<int>& projectIds)
{
    return rights.RemoveProjects(projectIds);
}

ConfigEdits::ConfigEdits(ServerConfig& live, std::recursive_mutex& lock) : m_live(live), m_lock(lock)
{
    // Common is taken at once rather than on first use, since Apply compares and copies it back
    // every time.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CopyCommonSettings(Common, live);
}

ConfigEdits::~ConfigEdits()
{
    // Clears the whole array, including bytes after the terminator, with a call that the optimizer
    // may not drop.
    sodium_memzero(Common.VssPassword, sizeof Common.VssPassword);
}

namespace {

const BoundKey<ServerConfig>* FindBoundServerKey(const QByteArray& name)
{
    for (const BoundKey<ServerConfig>& key : ServerKeys())
        if (name.compare(key.info.name, Qt::CaseInsensitive) == 0)
            return &key;
    return nullptr;
}

} // namespace

// The returned reference stays valid while further keys are opened, because std::map does not move
// its elements. A name without a table entry gets a value of 0 and an empty text, which Apply
// skips.
ConfigEdits::KeyValue& ConfigEdits::ServerKey(const char* name)
{
    const QByteArray word(name);
    auto found = m_serverKeys.find(word);
    if (found != m_serverKeys.end())
        return found->second;
    KeyValue value;
    if (const BoundKey<ServerConfig>* key = FindBoundServerKey(word)) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (key->info.IsNumber())
            value.number = key->getNumber(m_live);
        else
            value.text = key->getText(m_live);
    }
    return m_serverKeys.emplace(word, value).first->second;
}

std::vector<ProjectInfo>& ConfigEdits::OpenProjects()
{
    // The copy is taken once; later calls return the same list even if the live one has changed
    // since.
    if (!m_projects) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_projects = m_live.Projects;
    }
    return *m_projects;
}

int ConfigEdits::AddProject(ProjectInfo project)
{
    // Tested before OpenProjects, so a refused project does not mark the page as opened.
    if (project.Name[0] == '\0')
        return 0;
    std::vector<ProjectInfo>& projects = OpenProjects();
    project.Id = NextId(projects);
    // Whatever the caller filled in is dropped, so a record made from an existing project does not
    // bring its build state along.
    project.LastBuildTime[0] = '\0';
    project.LastBuildUser = 0;
    project.Busy = 0;
    projects.push_back(project);
    return project.Id;
}

void ConfigEdits::DeleteProject(size_t index)
{
    std::vector<ProjectInfo>& projects = OpenProjects();
    // The index is unsigned, so a -1 converted to it is a huge value and ends here too.
    if (index >= projects.size())
        return;
    const int id = projects[index].Id;
    projects.erase(projects.begin() + static_cast<std::ptrdiff_t>(index));
    // Also kept for a Users page opened later, and for Apply when that page is never opened.
    m_deletedProjects.push_back(id);
    // Dropped now rather than at OK: a new project that is given the same id starts without
    // rights, and the rights granted to it afterwards are its own.
    if (m_users)
        RemoveProjectRights(m_rights, {id});
}

std::vector<UserEdit>& ConfigEdits::OpenUsers()
{
    if (!m_users) {
        std::vector<UserEdit> users;
        {
            // Users and rights are copied under one lock, so both come from the same state of the
            // configuration.
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            users.reserve(m_live.Users.size());
            for (const UserInfo& u : m_live.Users)
                users.emplace_back(u);
            m_rights = m_live.Rights;
        }
        RemoveProjectRights(m_rights, m_deletedProjects);
        // Set last because a filled m_users means that the copies are complete; if copying throws,
        // the next call starts afresh.
        m_users = std::move(users);
    }
    return *m_users;
}

RightsTable& ConfigEdits::Rights()
{
    // Until the users are opened m_rights is empty, and opening them later would overwrite
    // anything put there.
    OpenUsers();
    return m_rights;
}

int ConfigEdits::AddUser(UserEdit user)
{
    if (user.User.Login[0] == '\0')
        return 0;
    std::vector<UserEdit>& users = OpenUsers();
    user.User.Id = NextId(users);
    users.push_back(std::move(user));
    // Read from the list, since `user` has been moved from.
    return users.back().User.Id;
}

void ConfigEdits::DeleteUser(size_t index)
{
    std::vector<UserEdit>& users = OpenUsers();
    if (index >= users.size())
        return;
    // Must precede the erase, which invalidates users[index]. It also protects a reused id: with
    // users 100 and 200, deleting 200 lets the next added user get 200, who would otherwise
    // inherit these rights.
    RemoveUserRights(m_rights, users[index].User.Id);
    users.erase(users.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<std::pair<int, QByteArray>> ConfigEdits::ListedProjects() const
{
    std::vector<std::pair<int, QByteArray>> rows;
    auto take = [&rows](const std::vector<ProjectInfo>& projects) {
        rows.reserve(projects.size());
        for (const ProjectInfo& p : projects)
            rows.emplace_back(p.Id, QByteArray(p.Name));
    };
    if (m_projects) {
        take(*m_projects);
    } else {
        // The names are copied into the rows while the lock is held, so the result can be used
        // after it is released. Reading the live list here does not open the Projects page.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        take(m_live.Projects);
    }
    return rows;
}

bool ConfigEdits::HashTypedPasswords()
{
    if (!m_users)
        return true;
    for (UserEdit& u : *m_users) {
        if (!u.PasswordTyped())
            continue;
        const QByteArray verifier = ServerConfig::HashPassword(u.TypedPassword().constData());
        // This user and those after it keep their typed text, so another call resumes here.
        if (verifier.isEmpty())
            return false;
        u.User.Password = verifier;
        u.ForgetTypedPassword();
    }
    return true;
}

CopyBackResult ConfigEdits::Apply()
{
    // Everything slow is done first, without the lock: hashing takes a noticeable time per
    // password, and builds and logins wait for the lock.
    if (!HashTypedPasswords())
        return {};
    // A copy, not a move: the sheet's working list stays intact, and the allocation happens before
    // the lock is taken.
    std::optional<std::vector<ProjectInfo>> projects = m_projects;
    std::optional<std::vector<UserInfo>> users;
    std::optional<RightsTable> rights;
    if (m_users) {
        users.emplace();
        users->reserve(m_users->size());
        for (const UserEdit& u : *m_users)
            users->push_back(u.User);
        rights = m_rights;
    }

    CopyBackResult result;
    result.Applied = true;
    // Declared after the three lists and so destroyed before them: the old live lists that the
    // swaps leave there are freed once the lock is released.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Both comparisons must run before CopyCommonSettings, which makes the two sides equal.
    bool changed = !SameCommonSettings(Common, m_live);
    result.PortChanged = Common.Port != m_live.Port;
    CopyCommonSettings(m_live, Common);
    for (const auto& [name, value] : m_serverKeys) {
        const BoundKey<ServerConfig>* key = FindBoundServerKey(name);
        if (key == nullptr)
            continue;
        if (key->info.IsNumber() ? key->getNumber(m_live) != value.number : key->getText(m_live) != value.text)
            changed = true;
        if (key->info.IsNumber())
            key->setNumber(m_live, value.number);
        else
            key->setText(m_live, value.text);
    }

    if (projects) {
        // Has to run before the swap, while m_live.Projects still holds what the builds wrote
        // since the page was opened.
        KeepBuildFields(*projects, m_live.Projects);
        m_live.Projects.swap(*projects);
        changed = true;
    }
    if (users) {
        m_live.Users.swap(*users);
        m_live.Rights.swap(*rights);
        // Opened lists are not compared with the live ones, so opening a page is enough to count
        // as a change.
        changed = true;
    } else {
        // The call stands left of || so that it runs even when `changed` is already true; the
        // other way round the rights would stay.
        changed = RemoveProjectRights(m_live.Rights, m_deletedProjects) || changed;
    }
    // Only ever raised here: a change still waiting to be saved from earlier keeps its mark.
    if (changed)
        m_live.ConfigModified = true;
    return result;
}

} // namespace ryx
