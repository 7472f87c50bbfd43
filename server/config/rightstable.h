#pragma once
// The rights of users on projects: a list of entries, as the settings file's [Rights] lines, of
// which the first entry of a pair is the one that counts (a file edited by hand may repeat one).
//
// A loaded file is a matrix: an entry for every pair of its users and projects, 0 where the file
// grants nothing. Only the entries held in the list are stored; the matrix's zeros are implied
// (a full matrix of 1023 x 1023 pairs is a million entries, most files grant a few per user).
// An implied zero yields to any entry of its pair in the list, and size() and the iteration count
// it as an entry.
//
// Lookups are O(log n): the first one after a change sorts the list's positions by pair (none
// when the list is in pair order, as a file the server wrote is). Like every other part of the
// configuration it is used under the configuration's lock; a lookup fills that order.

#include <QHash>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace ryx {

struct RightInfo
{
    int UserId = 0;
    int ProjectId = 0;
    int Permission = 0;
};

class RightsTable : public std::vector<RightInfo>
{
public:
    using Entries = std::vector<RightInfo>;

    RightsTable() = default;
    RightsTable(std::initializer_list<RightInfo> entries) : Entries(entries) {}
    RightsTable(const Entries& entries) : Entries(entries) {}
    RightsTable(Entries&& entries) : Entries(std::move(entries)) {}
    RightsTable(const RightsTable&) = default;
    RightsTable(RightsTable&&) = default;
    RightsTable& operator=(const RightsTable&) = default;
    RightsTable& operator=(RightsTable&&) = default;
    // A list put whole: no matrix.
    RightsTable& operator=(const Entries& entries);
    RightsTable& operator=(Entries&& entries);
    RightsTable& operator=(std::initializer_list<RightInfo> entries);

    // `entries` (held in the list) over the matrix of `users` x `projects`, whose other pairs
    // are 0. Repeated ids count once.
    static RightsTable Matrix(const std::vector<int>& users, const std::vector<int>& projects, Entries entries);

    // The entries of the list and the matrix's implied zeros.
    size_t size() const;
    bool empty() const { return size() == 0; }
    void clear();
    void push_back(const RightInfo& right);
    void swap(RightsTable& other) noexcept;

    // The permission of the pair's first entry; 0 without one.
    int Find(int userId, int projectId) const;
    // Whether the pair has an entry in the list.
    bool Holds(int userId, int projectId) const
    {
        const auto [first, last] = Range(userId, projectId);
        return first < last;
    }
    // Whether the pair has an entry (an implied zero counts), and its permission.
    bool Has(int userId, int projectId, int* permission) const;
    // The first entry's permission of every pair of `userId` with an entry in the list (a
    // missing id means 0).
    QHash<int, int> OfUser(int userId) const;
    // Sets the pair's last entry in the list; without one, adds an entry (an entry set to 0 stays;
    // an implied zero set to 0 stays implied).
    void Set(int userId, int projectId, int permission);
    // Removes every entry of the user, or of the projects; the matrix drops them too. Whether an
    // entry went (an implied zero counts).
    bool RemoveUser(int userId);
    bool RemoveProjects(const std::vector<int>& projectIds);

    // The first entry in the list of each pair, in the order a list holding the implied zeros
    // in their places would have them: the matrix's pairs row by row, then the others.
    std::vector<RightInfo> FirstEntries() const;
    // Calls `f`(first entry) for every pair with an entry in the list, each pair once, in pair order.
    template <class F> void ForEachHeld(F f) const;

    // Every entry, the implied zeros after the list's.
    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = RightInfo;
        using difference_type = std::ptrdiff_t;
        using pointer = const RightInfo*;
        using reference = RightInfo;

        RightInfo operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int)
        {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const const_iterator& other) const
        {
            return m_table == other.m_table && m_listPos == other.m_listPos && m_cell == other.m_cell;
        }

    private:
        friend class RightsTable;
        void SkipHeld();
        const RightsTable* m_table = nullptr;
        size_t m_listPos = 0;
        size_t m_cell = 0; // matrix cell, row by row, after the list
    };
    const_iterator begin() const;
    const_iterator end() const;

private:
    // Lookup order of the list: positions sorted by pair, then by position (first entry first).
    // Rebuilt when the list's size changed since; every change here drops it.
    void Index() const;
    void Dirty()
    {
        m_indexedSize = SIZE_MAX;
        m_heldFor = SIZE_MAX;
    }
    // The pair's entries: [first, second) in lookup order, list order among them.
    std::pair<size_t, size_t> Range(int userId, int projectId) const;
    // The list position at `i` in lookup order.
    size_t At(size_t i) const { return m_sorted ? i : m_order[i]; }
    bool InMatrix(int userId, int projectId) const
    {
        return m_userColumn.contains(userId) && m_projectColumn.contains(projectId);
    }
    size_t MatrixCells() const { return m_users.size() * m_projects.size(); }

    // The matrix: distinct ids in list order, and each one's place.
    std::vector<int> m_users, m_projects;
    QHash<int, int> m_userColumn, m_projectColumn;

    mutable size_t m_indexedSize = SIZE_MAX;
    mutable bool m_sorted = false; // the list is in pair order: it is its own index
    mutable std::vector<uint32_t> m_order;
    mutable size_t m_hint = 0; // lookup order position after the last pair found
    // Distinct pairs of the matrix with an entry in the list, counted for the list's size
    // m_heldFor (only size() needs it).
    mutable size_t m_heldInMatrix = 0;
    mutable size_t m_heldFor = SIZE_MAX;
};

template <class F> void RightsTable::ForEachHeld(F f) const
{
    Index();
    const size_t count = Entries::size();
    const RightInfo* previous = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const RightInfo& r = Entries::operator[](At(i));
        if (!previous || previous->UserId != r.UserId || previous->ProjectId != r.ProjectId)
            f(r);
        previous = &r;
    }
}

} // namespace ryx
