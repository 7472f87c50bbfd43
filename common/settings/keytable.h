#pragma once
// One row per settings key: what the reader, the writer, the preferences sheet's limits, --help
// and the settings reference (docs/settings.md) know of it.

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

namespace ryx {

enum class KeyType
{
    Int,
    Bool,          // read as a number, any non-zero is 1; written as 0 or 1
    Text,          // cut to the field's capacity
    ProtectedText, // kept protected by the per-user key (WriteProtectedString)
    Verifier,      // an Argon2id password verifier, or a plain password from an older file
};

// What a number read outside min..max gives.
enum class OutOfRange
{
    Kept,    // taken as it is; the range is the sheet's
    Default, // the default
    Clamped, // the nearest bound
    Refused, // the whole file is refused (only decimal digits count as a number)
};

enum class Written
{
    Always,
    UnlessDefault, // left out at its default, so the file shows what the administrator chose
    WithKey,       // when the key named by writtenWith is written
    Never,         // read only: set by hand in the file
};

struct KeyInfo
{
    const char* section = "";
    // The key word; an indexed key is the word, a blank and the record's number ("Name 3").
    const char* name = "";
    KeyType type = KeyType::Int;
    bool indexed = false;
    int defaultNumber = 0; // numbers; texts default to empty
    // Numbers: the range. Texts: max is the field's capacity in characters.
    int min = 0;
    int max = INT_MAX;
    OutOfRange outOfRange = OutOfRange::Kept;
    Written written = Written::Always;
    const char* writtenWith = nullptr;
    // The list of records ends at the first number whose key reads as its default.
    bool endsList = false;
    // Refused ranges only: 0 is taken too when this key is given.
    const char* zeroWith = nullptr;
    // A running server keeps its old value until the next start (the listeners' ports and files);
    // the others take effect at a reload.
    bool needsRestart = false;
    const char* help = "";

    bool IsNumber() const { return type == KeyType::Int || type == KeyType::Bool; }
    bool IsText() const { return !IsNumber(); }
    // The maximum length an edit box of this key takes; 0 for numbers.
    int MaxLength() const { return IsText() ? max : 0; }
    // A number as the reader gives it from the file's value (the out-of-range rules other than
    // refusing the file).
    int Normal(int value) const;
    // Whether the writer writes this value (WithKey: asked of the other key).
    bool WritesValue(int number, const QByteArray& text) const;
    // The key as it stands in the file for record n (n ignored for keys that are not indexed).
    QByteArray KeyFor(int n) const;

    // For the reference and --help: "27072", "0", "empty".
    QString DefaultText() const;
    // "1 to 65535", "0 or 1", "at most 259 characters", "any".
    QString RangeText() const;
    QString WrittenText() const;
    // "at the next start" or "at a reload".
    QString ReloadText() const;
    QString TypeText() const;
};

// A key bound to the field of a record that holds its value.
template <class Record> struct BoundKey
{
    KeyInfo info;
    std::function<int(const Record&)> getNumber;
    std::function<void(Record&, int)> setNumber;
    std::function<QByteArray(const Record&)> getText;
    std::function<void(Record&, const QByteArray&)> setText;
    std::function<const void*(const Record&)> field; // which field: selects keys by field
};

namespace keys {

// The text field's capacity is the key's max.
template <class Record, size_t N> BoundKey<Record> Text(char (Record::*member)[N], KeyInfo info)
{
    info.max = int(N) - 1;
    BoundKey<Record> key;
    key.info = info;
    key.getText = [member](const Record& r) { return QByteArray(r.*member); };
    key.setText = [member](Record& r, const QByteArray& value) {
        char* dst = r.*member;
        const size_t n = std::min(size_t(value.size()), N - 1);
        std::copy_n(value.constData(), n, dst);
        // The rest too: a protected text leaves nothing of an older value behind.
        std::fill(dst + n, dst + N, '\0');
    };
    key.field = [member](const Record& r) -> const void* { return &(r.*member); };
    return key;
}

template <class Record> BoundKey<Record> Number(int Record::*member, KeyInfo info)
{
    BoundKey<Record> key;
    key.info = info;
    key.getNumber = [member](const Record& r) { return r.*member; };
    key.setNumber = [member](Record& r, int value) { r.*member = value; };
    key.field = [member](const Record& r) -> const void* { return &(r.*member); };
    return key;
}

} // namespace keys

// The descriptions of a bound table, in its order.
template <class Record> std::vector<const KeyInfo*> Infos(const std::vector<BoundKey<Record>>& table)
{
    std::vector<const KeyInfo*> infos;
    for (const BoundKey<Record>& key : table)
        infos.push_back(&key.info);
    return infos;
}

// The key of `table` named `name` (ignoring ASCII case, as the file does), or null.
const KeyInfo* FindKey(const std::vector<const KeyInfo*>& table, const char* section, const char* name);

} // namespace ryx
