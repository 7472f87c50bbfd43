/*
 * Answers questions about one row of the settings key table: what a number read becomes, whether a
 * value is written, how the key is spelled, and how the row is described in words. The methods
 * only read the row's fields, so they need no order of calls. RangeText puts into words the
 * out-of-range rule that Normal applies, so the two must change together.
 */
#include "common/settings/keytable.h"

#include "common/util/text.h"

namespace ryx {

// With a range of 1 to 65535 and default 27072, a value of 70000 gives 27072 under Default, 65535
// under Clamped and 70000 under Kept. Refused also returns it unchanged: rejecting the file is
// left to the caller.
int KeyInfo::Normal(int value) const
{
    if (type == KeyType::Bool)
        return value != 0 ? 1 : 0;
    if (value >= min && value <= max)
        return value;
    switch (outOfRange) {
    case OutOfRange::Default:
        return defaultNumber;
    case OutOfRange::Clamped:
        return value < min ? min : max;
    case OutOfRange::Kept:
    case OutOfRange::Refused:
        break;
    }
    return value;
}

bool KeyInfo::WritesValue(int number, const QByteArray& text) const
{
    switch (written) {
    case Written::Always:
        return true;
    case Written::UnlessDefault:
        if (IsText())
            return !text.isEmpty();
        // A flag is compared after normalizing, so 5 counts as 1 and is left out where the default
        // is 1. Other numbers are compared as given, even out of range.
        return (type == KeyType::Bool ? Normal(number) : number) != defaultNumber;
    // WithKey answers false here too, so the caller has to ask the key named by writtenWith.
    case Written::WithKey:
    case Written::Never:
        break;
    }
    return false;
}

QByteArray KeyInfo::KeyFor(int n) const
{
    if (!indexed)
        return QByteArray(name);
    return QByteArray(name) + ' ' + QByteArray::number(n);
}

QString KeyInfo::DefaultText() const
{
    if (IsText())
        return QStringLiteral("empty");
    return QString::number(defaultNumber);
}

QString KeyInfo::RangeText() const
{
    if (type == KeyType::Bool)
        return QStringLiteral("0 or 1");
    // Must come before the IsText test, which also holds for a verifier.
    if (type == KeyType::Verifier)
        return QStringLiteral("a verifier, or at most %1 characters in clear").arg(max);
    if (IsText())
        return QStringLiteral("at most %1 characters").arg(max);
    // Only a range open at both ends is "any"; one open just at the top reads like "1 or more".
    if (min == INT_MIN && max == INT_MAX)
        return QStringLiteral("any");
    QString range =
        max == INT_MAX ? QStringLiteral("%1 or more").arg(min) : QStringLiteral("%1 to %2").arg(min).arg(max);
    if (zeroWith)
        range += QStringLiteral(", 0 beside %1").arg(QLatin1String(zeroWith));
    switch (outOfRange) {
    case OutOfRange::Kept:
        return range + QStringLiteral(" (others are taken as they are)");
    case OutOfRange::Default:
        return range + QStringLiteral(" (others give the default)");
    case OutOfRange::Clamped:
        return range + QStringLiteral(" (others give the nearest bound)");
    case OutOfRange::Refused:
        return range + QStringLiteral(" (others: the file is refused)");
    }
    return range;
}

QString KeyInfo::WrittenText() const
{
    switch (written) {
    case Written::Always:
        return QStringLiteral("always");
    case Written::UnlessDefault:
        return QStringLiteral("unless at its default");
    case Written::WithKey:
        return QStringLiteral("with %1").arg(QLatin1String(writtenWith));
    case Written::Never:
        return QStringLiteral("never: set by hand");
    }
    return {};
}

QString KeyInfo::ReloadText() const
{
    return needsRestart ? QStringLiteral("at the next start") : QStringLiteral("at a reload");
}

QString KeyInfo::TypeText() const
{
    switch (type) {
    case KeyType::Int:
        return QStringLiteral("number");
    case KeyType::Bool:
        return QStringLiteral("flag");
    case KeyType::Text:
        return QStringLiteral("text");
    case KeyType::ProtectedText:
        return QStringLiteral("protected text");
    case KeyType::Verifier:
        return QStringLiteral("password verifier");
    }
    return {};
}

// The first matching row wins. Names are compared with the bare word, so an indexed key is found
// as "Name", not as "Name 3".
const KeyInfo* FindKey(const std::vector<const KeyInfo*>& table, const char* section, const char* name)
{
    if (!section || !name)
        return nullptr;
    for (const KeyInfo* key : table) {
        if (EqualsIgnoringCase(key->section, section) && EqualsIgnoringCase(key->name, name))
            return key;
    }
    return nullptr;
}

} // namespace ryx
