/*
 * Answers permission lookups from a list of stored entries laid over a matrix whose unlisted pairs
 * read as 0. Searches go through Range, which relies on the pair order that Index builds on
 * demand. That order and the counts behind size() are caches in mutable members, so const calls
 * write too. Additions keep the order in step, while removals discard it. Iteration gives the
 * stored entries first and then the matrix cells that no entry covers.
 */
#include "server/config/rightstable.h"

#include <QSet>

#include <algorithm>
#include <climits>
#include <numeric>

namespace ryx {

namespace {

// Permission takes no part, so repeated entries of a pair compare as equal and changing a
// permission cannot disturb the order.
bool PairLess(const RightInfo& a, const RightInfo& b)
{
    return a.UserId != b.UserId ? a.UserId < b.UserId : a.ProjectId < b.ProjectId;
}

bool SamePair(const RightInfo& a, const RightInfo& b)
{
    return a.UserId == b.UserId && a.ProjectId == b.ProjectId;
}

// Distinct ids in list order, and the place of each.
void Columns(const std::vector<int>& ids, std::vector<int>& distinct, QHash<int, int>& column)
{
    // Both outputs are emptied before `ids` is read, so `ids` must not be the same vector as
    // `distinct`. Ids 5, 3, 5 give the list 5, 3 with 5 at place 0 and 3 at place 1.
    distinct.clear();
    column.clear();
    column.reserve(qsizetype(ids.size()));
    for (int id : ids) {
        if (!column.contains(id)) {
            column.insert(id, int(distinct.size()));
            distinct.push_back(id);
        }
    }
}

} // namespace

// Goes through a whole new table, so the old matrix and caches go as well. Assigning only the base
// vector would keep them, and a new list of the same length would pass for indexed.
RightsTable& RightsTable::operator=(const Entries& entries)
{
    *this = RightsTable(entries);
    return *this;
}

RightsTable& RightsTable::operator=(Entries&& entries)
{
    *this = RightsTable(std::move(entries));
    return *this;
}

RightsTable& RightsTable::operator=(std::initializer_list<RightInfo> entries)
{
    *this = RightsTable(entries);
    return *this;
}

RightsTable RightsTable::Matrix(const std::vector<int>& users, const std::vector<int>& projects, Entries entries)
{
    // Entries are kept as given, including repeated pairs and pairs outside the matrix.
    RightsTable table(std::move(entries));
    Columns(users, table.m_users, table.m_userColumn);
    Columns(projects, table.m_projects, table.m_projectColumn);
    return table;
}

size_t RightsTable::size() const
{
    // Without users or projects there are no cells, so the stored entries are the whole count.
    if (m_users.empty() || m_projects.empty())
        return Entries::size();
    if (m_heldFor != Entries::size()) {
        m_heldInMatrix = 0;
        // ForEachHeld gives each pair once, so a repeated entry hides just one matrix cell.
        ForEachHeld([this](const RightInfo& r) { m_heldInMatrix += InMatrix(r.UserId, r.ProjectId) ? 1 : 0; });
        m_heldFor = Entries::size();
    }
    // Two users and three projects make 6 cells. A list of 4 entries, with one matrix pair twice,
    // another once and one pair outside, covers 2 cells: 4 + 6 - 2 = 8.
    return Entries::size() + MatrixCells() - m_heldInMatrix;
}

void RightsTable::clear()
{
    *this = RightsTable();
}

void RightsTable::push_back(const RightInfo& right)
{
    // Read before the entry is added, as the comparison works by size. A list not yet indexed is
    // left for the next lookup to sort.
    const bool indexed = m_indexedSize == Entries::size();
    Entries::push_back(right);
    m_heldFor = SIZE_MAX;
    if (!indexed)
        return;
    // The lookup order takes the new position in place (the sheet adds an entry per click).
    const Entries& list = *this;
    const size_t at = list.size() - 1;
    // An entry equal to or above its predecessor keeps the list in pair order, so positions still
    // serve as the index.
    if (m_sorted && (at == 0 || !PairLess(right, list[at - 1]))) {
        m_indexedSize = list.size();
        return;
    }
    if (m_sorted) {
        // A sorted list has no m_order, so the old entries first get their own positions; the new
        // one is inserted below. With (1,1), (1,3) and a new (1,2), the order 0, 1 becomes 0, 2,
        // 1.
        m_order.resize(at);
        std::iota(m_order.begin(), m_order.end(), uint32_t(0));
        m_sorted = false;
    }
    // After every entry of a lower pair and every earlier entry of the same one.
    const auto place = std::partition_point(m_order.begin(), m_order.end(), [&](uint32_t i) {
        return PairLess(list[i], right) || SamePair(list[i], right);
    });
    m_order.insert(place, uint32_t(at));
    m_indexedSize = list.size();
}

void RightsTable::swap(RightsTable& other) noexcept
{
    // Moves whole tables, so matrix and caches travel with their entries; the base class's swap
    // would exchange the entries alone.
    std::swap(*this, other);
}

void RightsTable::Index() const
{
    // Only the size is compared, so a change that alters pairs and can leave the size equal has to
    // call Dirty.
    if (m_indexedSize == Entries::size())
        return;
    const Entries& list = *this;
    m_sorted = std::is_sorted(list.begin(), list.end(), PairLess);
    m_order.clear();
    if (!m_sorted) {
        m_order.resize(list.size());
        std::iota(m_order.begin(), m_order.end(), uint32_t(0));
        std::sort(m_order.begin(), m_order.end(), [&list](uint32_t a, uint32_t b) {
            const RightInfo& x = list[a];
            const RightInfo& y = list[b];
            // std::sort does not keep equal elements in order; comparing positions puts the first
            // entry of a repeated pair first, which Find relies on.
            return SamePair(x, y) ? a < b : PairLess(x, y);
        });
    }
    m_indexedSize = list.size();
}

std::pair<size_t, size_t> RightsTable::Range(int userId, int projectId) const
{
    Index();
    const Entries& list = *this;
    const RightInfo key{userId, projectId, 0};
    size_t lo = 0;
    size_t count = list.size();
    // A save looks the pairs up in the list's order: the one after the last found comes first.
    const size_t hint = m_hint;
    // The hint may be stale after changes, so it is used only if it points at the start of this
    // pair's run. Otherwise the full search runs.
    if (hint < list.size() && SamePair(list[At(hint)], key) && (hint == 0 || PairLess(list[At(hint - 1)], key))) {
        lo = hint;
        count = 0;
    }
    // Lower bound, then the run of equal pairs.
    while (count > 0) {
        const size_t half = count / 2;
        if (PairLess(list[At(lo + half)], key)) {
            lo += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    size_t hi = lo;
    // For a pair without entries the loop does not run, and lo == hi marks where it would stand.
    while (hi < list.size() && SamePair(list[At(hi)], key))
        ++hi;
    m_hint = hi;
    return {lo, hi};
}

int RightsTable::Find(int userId, int projectId) const
{
    const auto [lo, hi] = Range(userId, projectId);
    // At(lo) is the pair's earliest entry in the list, the one that counts when there are several.
    return lo < hi ? Entries::operator[](At(lo)).Permission : 0;
}

bool RightsTable::Has(int userId, int projectId, int* permission) const
{
    const auto [lo, hi] = Range(userId, projectId);
    if (lo < hi) {
        *permission = Entries::operator[](At(lo)).Permission;
        return true;
    }
    *permission = 0;
    return InMatrix(userId, projectId);
}

QHash<int, int> RightsTable::OfUser(int userId) const
{
    QHash<int, int> rights;
    const Entries& list = *this;
    // INT_MIN is the lowest possible project id, so the lower bound lands on the user's first
    // entry, or on a later user if there is none.
    for (size_t i = Range(userId, INT_MIN).first; i < list.size(); ++i) {
        const RightInfo& r = list[At(i)];
        if (r.UserId != userId)
            break;
        if (!rights.contains(r.ProjectId))
            rights.insert(r.ProjectId, r.Permission);
    }
    return rights;
}

void RightsTable::Set(int userId, int projectId, int permission)
{
    const auto [lo, hi] = Range(userId, projectId);
    if (lo < hi) {
        // The pair stays where it is in the lookup order.
        Entries::operator[](At(hi - 1)).Permission = permission;
        return;
    }
    // An implied zero set to 0 is already what the list would hold.
    if (permission != 0 || !InMatrix(userId, projectId))
        push_back({userId, projectId, permission});
}

bool RightsTable::RemoveUser(int userId)
{
    // The cast makes the erase work on the stored entries; the table's own iterators also produce
    // implied zeros, by value.
    bool removed =
        std::erase_if(static_cast<Entries&>(*this), [userId](const RightInfo& r) { return r.UserId == userId; }) > 0;
    if (m_userColumn.contains(userId)) {
        // Leaving the matrix removes one cell per project, which counts as a removal only if there
        // are projects.
        removed = removed || !m_projects.empty();
        // A copy, because Columns clears m_users before reading its input.
        std::vector<int> users = m_users;
        std::erase(users, userId);
        Columns(users, m_users, m_userColumn);
    }
    // Size alone would not reveal the change: after removing one of 5 entries and adding another,
    // the size is 5 again while the old order no longer fits.
    Dirty();
    return removed;
}

bool RightsTable::RemoveProjects(const std::vector<int>& projectIds)
{
    if (projectIds.empty())
        return false;
    const QSet<int> ids(projectIds.begin(), projectIds.end());
    bool removed = std::erase_if(static_cast<Entries&>(*this),
                                 [&ids](const RightInfo& r) { return ids.contains(r.ProjectId); }) > 0;
    std::vector<int> projects = m_projects;
    if (std::erase_if(projects, [&ids](int id) { return ids.contains(id); }) > 0) {
        removed = removed || !m_users.empty();
        Columns(projects, m_projects, m_projectColumn);
    }
    Dirty();
    return removed;
}

std::vector<RightInfo> RightsTable::FirstEntries() const
{
    Index();
    // A list with the zeros in their places holds the matrix first, row by row; what was added
    // to it since follows in its own order.
    const Entries& list = *this;
    std::vector<RightInfo> firsts;
    std::vector<uint64_t> places;
    firsts.reserve(list.size());
    places.reserve(list.size());
    const uint64_t projects = m_projects.size();
    for (size_t i = 0; i < list.size(); ++i) {
        const size_t at = At(i);
        const RightInfo& r = list[at];
        // Repeated pairs are neighbours in lookup order, so comparing with the previous entry
        // leaves just the first.
        if (i > 0 && SamePair(list[At(i - 1)], r))
            continue;
        const auto user = m_userColumn.constFind(r.UserId);
        const auto project = m_projectColumn.constFind(r.ProjectId);
        const bool inMatrix = user != m_userColumn.cend() && project != m_projectColumn.cend();
        firsts.push_back(r);
        // Matrix pairs rank by cell, others after all cells by list position. With 2 users and 3
        // projects, row 1 and column 2 give 5, and an outside pair at list position 4 gives 6 + 4
        // = 10.
        places.push_back(inMatrix ? uint64_t(*user) * projects + uint64_t(*project) : MatrixCells() + at);
    }
    if (std::is_sorted(places.begin(), places.end()))
        return firsts;
    std::vector<uint32_t> order(firsts.size());
    std::iota(order.begin(), order.end(), uint32_t(0));
    // No rule for ties is needed: distinct pairs have distinct places.
    std::sort(order.begin(), order.end(), [&places](uint32_t a, uint32_t b) { return places[a] < places[b]; });
    std::vector<RightInfo> sorted;
    sorted.reserve(firsts.size());
    for (uint32_t i : order)
        sorted.push_back(firsts[i]);
    return sorted;
}

RightInfo RightsTable::const_iterator::operator*() const
{
    const Entries& list = *m_table;
    if (m_listPos < list.size())
        return list[m_listPos];
    const size_t projects = m_table->m_projects.size();
    // Reached only at an existing cell, so `projects` is not 0. With 3 projects, cell 5 is user
    // place 1 and project place 2.
    return {m_table->m_users[m_cell / projects], m_table->m_projects[m_cell % projects], 0};
}

RightsTable::const_iterator& RightsTable::const_iterator::operator++()
{
    if (m_listPos < m_table->Entries::size())
        ++m_listPos;
    else
        ++m_cell;
    // Also needed on the step from the last stored entry to cell 0, which may belong to a pair
    // already given.
    SkipHeld();
    return *this;
}

void RightsTable::const_iterator::SkipHeld()
{
    if (m_listPos < m_table->Entries::size())
        return;
    const size_t cells = m_table->MatrixCells();
    const size_t projects = m_table->m_projects.size();
    // Stops at the first cell without a stored entry. If none is left, m_cell equals `cells`, and
    // the iterator compares equal to end().
    while (m_cell < cells) {
        const auto [lo, hi] =
            m_table->Range(m_table->m_users[m_cell / projects], m_table->m_projects[m_cell % projects]);
        if (lo == hi)
            break;
        ++m_cell;
    }
}

RightsTable::const_iterator RightsTable::begin() const
{
    const_iterator it;
    it.m_table = this;
    it.SkipHeld();
    return it;
}

RightsTable::const_iterator RightsTable::end() const
{
    const_iterator it;
    it.m_table = this;
    it.m_listPos = Entries::size();
    it.m_cell = MatrixCells();
    return it;
}

} // namespace ryx
