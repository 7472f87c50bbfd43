// Document mode: the whole settings file held in m_arSections / m_arValues.

#include "common/settings/profilefile.h"
#include "common/settings/settingsstore.h"
#include "common/util/notice.h"
#include "common/util/text.h"
#include "common/util/utils.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ryx {

namespace {

constexpr int kLineBuffer = 1024;
// The longest value InsertValue stores, in characters; values read from the file are bounded by
// the field's own size instead.
constexpr int kRewriteCut = 500;

// Copies the first `length` bytes of `src` (at most capacity-1) and a NUL.
void CopyPrefix(char* dst, const char* src, size_t length, size_t capacity)
{
    // The capacity must be at least 1, or the subtraction wraps. The source needs no NUL at
    // `length`, which lets the caller copy a key straight out of its line.
    const size_t n = std::min(length, capacity - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

void SettingsStore::TrimBlanks(char* text)
{
    // The qualification matters: a plain TrimBlanks would find this member and call itself without
    // end.
    ryx::TrimBlanks(text);
}

// Returns 0 only when no path is set. A file that cannot be opened gives an empty document and
// still returns 1.
int SettingsStore::LoadIniFile()
{
    m_arSections.clear();
    m_arValues.clear();
    m_arSections.reserve(64);
    m_arValues.reserve(256);
    m_bLeadingSection = false;
    if (!m_szIniFile[0]) {
        m_nStatus = 101;
        return 0;
    }
    m_bModified = 0;
    FILE* file = std::fopen(m_szIniFile, "re");
    if (!file)
        return 1;

    char line[kLineBuffer];
    int current = -1;
    bool previousFull = false;
    while (std::fgets(line, sizeof line, file)) {
        size_t n = std::strlen(line);
        // Full means 1023 characters with no line end among them. A line of exactly 1023
        // characters leaves its "\n" for the next read, which would otherwise be stored as an
        // extra blank line.
        const bool full = n == sizeof line - 1 && line[n - 1] != '\n';
        // Taken before the line end is stripped below, since afterwards it could not be told.
        const bool ended = n > 0 && line[n - 1] == '\n';
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
            line[--n] = '\0';
        // A long line is read in pieces; the line end after a full piece is not a line of its own.
        if (previousFull && n == 0 && ended) {
            previousFull = false;
            continue;
        }
        previousFull = full;

        char* first = line;
        while (*first == ' ' || *first == '\t')
            ++first;
        if (*first == '[') {
            char* name = first + 1;
            // Text after the bracket is dropped; without a bracket the rest of the line is the
            // name.
            if (char* close = std::strchr(name, ']'))
                *close = '\0';
            TrimBlanks(name);
            IniSection section;
            CopyCut(section.name, name, sizeof section.name);
            // A cut can end in blanks, which the next read would trim: the name saved is the name read.
            TrimBlanks(section.name);
            m_arSections.push_back(section);
            current = int(m_arSections.size()) - 1;
            continue;
        }
        IniValue value;
        const char* eq = std::strchr(first, '=');
        // Such a line is kept whole, leading blanks included, and gets no section number;
        // SaveIniFile writes records with a negative section back as plain text.
        if (*first == '\0' || *first == '#' || *first == ';' || !eq) {
            CopyCut(value.value, line, sizeof value.value);
            m_arValues.push_back(value);
            continue;
        }
        // The first "=" splits the line, so "a=b=c" is key "a" with value "b=c".
        CopyPrefix(value.szKey, first, size_t(eq - first), sizeof value.szKey);
        CopyCut(value.value, eq + 1, sizeof value.value);
        TrimBlanks(value.szKey);
        TrimBlanks(value.value);
        if (current < 0) {
            // Keys before the first header: a section without a header line keeps them in place.
            m_arSections.push_back(IniSection{});
            m_bLeadingSection = true;
            current = 0;
        }
        // Sections are numbered as they appear, so the keyed records stand in ascending section
        // order. SaveIniFile, GetValuePosition and InsertValue all depend on it.
        value.section = current;
        m_arValues.push_back(value);
    }
    std::fclose(file);
    return 1;
}

int SettingsStore::SaveIniFile()
{
    if (!m_bDocument) {
        m_nStatus = 124;
        return 0;
    }
    if (!m_szIniFile[0]) {
        m_nStatus = 101;
        return 0;
    }
    QByteArray out;
    // No section has this number, so the first keyed record starts a section.
    int written = -1;
    for (const IniValue& value : m_arValues) {
        if (value.section < 0) {
            out += value.value;
            out += '\n';
            continue;
        }
        // A header goes out when the section number changes, just before that section's first key.
        // Records out of order would repeat headers.
        if (value.section != written) {
            written = value.section;
            if (!(m_bLeadingSection && written == 0))
                out += QByteArray("[") + m_arSections[size_t(written)].name + "]\n";
        }
        out += QByteArray(value.szKey) + '=' + value.value + '\n';
    }
    if (!WriteFileAtomic(QFile::decodeName(m_szIniFile), out, m_bOwnerOnly)) {
        m_nStatus = 124;
        return 0;
    }
    // Reached only after the file was replaced; a failed write leaves m_bModified as it was.
    m_nStatus = 0;
    m_bModified = 0;
    return 1;
}

// Gives the first section of that name, or -1 for null or no match. Later sections with the same
// name are not reached through it.
int SettingsStore::GetSectionPosition(const char* section) const
{
    if (!section)
        return -1;
    for (size_t i = 0; i < m_arSections.size(); ++i) {
        if (EqualsIgnoringCase(m_arSections[i].name, section))
            return int(i);
    }
    return -1;
}

int SettingsStore::GetValuePosition(const char* section, const char* szKey) const
{
    if (!section || !*section || !szKey || !*szKey)
        return -1;
    const int a = GetSectionPosition(section);
    if (a < 0 || m_arValues.empty())
        return -1;
    for (size_t i = 0; i < m_arValues.size(); ++i) {
        const IniValue& value = m_arValues[i];
        if (value.section < a)
            continue;
        // Keyed records are in section order, so nothing further on can belong to this section.
        if (value.section > a)
            break;
        // A line such as "=5" loads with an empty key.
        if (!value.szKey[0]) {
            ShowNotice(QStringLiteral("GetValuePosition - Empty szKey in m_arValues !"));
            continue;
        }
        if (EqualsIgnoringCase(value.szKey, szKey))
            return int(i);
    }
    return -1;
}

// Does not look for an existing record: a second one for the same key lands behind the first,
// which GetValuePosition keeps returning. Positions obtained earlier may shift by one.
void SettingsStore::InsertValue(const char* section, const char* key, const char* value)
{
    IniValue record;
    CopyCut(record.szKey, key, sizeof record.szKey);
    CopyCut(record.value, value, kRewriteCut + 1);
    int a = GetSectionPosition(section);
    if (a < 0) {
        IniSection added;
        CopyCut(added.name, section, sizeof added.name);
        m_arSections.push_back(added);
        a = int(m_arSections.size()) - 1;
    }
    record.section = a;
    auto next = m_arValues.end();
    // The last section, a new one included, takes the record at the very end. For others it goes
    // before the first record of a later section: with sections 0, 0, 2 a record for 1 lands at
    // index 2.
    if (a != int(m_arSections.size()) - 1) {
        next = std::find_if(m_arValues.begin(), m_arValues.end(),
                            [a](const IniValue& existing) { return existing.section > a; });
    }
    m_arValues.insert(next, record);
}

} // namespace ryx
