// docs/settings.md and the man pages against the key tables of RyxServer.ini and RyxClient.ini:
// every key has its row, spelled and valued as the table has it, and no row names a key that
// is gone.
#include "client/core/clientconfig.h"
#include "server/config/serverkeys.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <map>

using namespace ryx;

namespace {

// Compares the settings reference and the two man pages with the key tables built into the test.
// DocRows turns the reference into a map from "[Section] Name" to its line, while ExpectedRow
// builds the line each table entry should have; the two are compared as text, so a stray space
// counts too. A second test goes from the rows back to the keys. The man pages are checked for
// their key lists and for the defaults they mention. The files are read again in each test, so no
// order of tests matters.
struct DocRow
{
    QString section;
    QString line;
};

QString ReadSource(const QString& path)
{
    // A file that cannot be opened gives a null string; the callers check for nothing read, so a
    // missing page fails instead of passing with nothing compared.
    QFile file(QStringLiteral(RYX_SOURCE_DIR "/") + path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

std::vector<const KeyInfo*> EveryKey()
{
    std::vector<const KeyInfo*> keys = AllServerKeys();
    // The address of the table's own element is kept, so the loop variable must stay a reference:
    // a copy would be gone after its turn.
    for (const BoundKey<ClientConfig>& key : ClientKeys())
        keys.push_back(&key.info);
    return keys;
}

// The row the reference has for `key`; "<" escaped, or Markdown would take "<<FILE>>" for a tag.
// The server's rows tell when a change takes effect in a running server; the client has no reload.
QString ExpectedRow(const KeyInfo& key)
{
    // The " n" of an indexed key stands outside the backticks, so DocRows still captures the bare
    // name and finds it under the same label.
    const QString name =
        QStringLiteral("`%1`%2").arg(QLatin1String(key.name), key.indexed ? QStringLiteral(" n") : QString());
    // Compared by address, not by name: a client key that shares section and name with a server
    // key still counts as a client key.
    const bool server = FindServerKey(key.section, key.name) == &key;
    // One call fills in all seven texts, so a "%1" inside a help text stays as it is; chained
    // calls would substitute into it.
    return QStringLiteral("| %1 | %2 | %3 | %4 | %5 |%6 %7 |")
        .arg(name, key.TypeText(), key.DefaultText(), key.RangeText(), key.WrittenText(),
             server ? QStringLiteral(" %1 |").arg(key.ReloadText()) : QString(),
             QString::fromLatin1(key.help).replace(QLatin1String("<"), QLatin1String("\\<")));
}

// The table rows of the reference, keyed by "[Section] Name", under the heading of their section.
std::map<QString, DocRow> DocRows(const QString& text)
{
    static const QRegularExpression heading(QStringLiteral("^## .*\\[(\\w+)\\]"));
    static const QRegularExpression row(QStringLiteral("^\\| `([^`]+)`"));
    std::map<QString, DocRow> rows;
    QString section;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // A row belongs to the last bracketed heading above it, and rows before the first such
        // heading are skipped. When a label comes twice, the later line replaces the earlier one.
        if (const QRegularExpressionMatch m = heading.match(line); m.hasMatch())
            section = m.captured(1);
        else if (const QRegularExpressionMatch m = row.match(line); m.hasMatch() && !section.isEmpty())
            rows[QStringLiteral("[%1] %2").arg(section, m.captured(1))] = {section, line};
    }
    return rows;
}

QString Label(const KeyInfo& key)
{
    // Must build the same text as the map keys in DocRows, or no row is found.
    return QStringLiteral("[%1] %2").arg(QLatin1String(key.section), QLatin1String(key.name));
}

} // namespace

class TestSettingsReference : public QObject
{
    Q_OBJECT

private slots:
    void everyKeyHasItsRow_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("expected");
        for (const KeyInfo* key : EveryKey())
            QTest::newRow(qPrintable(Label(*key))) << Label(*key) << ExpectedRow(*key);
    }
    void everyKeyHasItsRow()
    {
        QFETCH(QString, label);
        QFETCH(QString, expected);
        const std::map<QString, DocRow> rows = DocRows(ReadSource(QStringLiteral("docs/settings.md")));
        QVERIFY2(!rows.empty(), "docs/settings.md is missing or has no key rows");
        const auto found = rows.find(label);
        QVERIFY2(found != rows.end(), qPrintable(QStringLiteral("no row for %1; it reads:\n%2").arg(label, expected)));
        QCOMPARE(found->second.line, expected);
    }

    void everyRowNamesAKey()
    {
        const std::map<QString, DocRow> rows = DocRows(ReadSource(QStringLiteral("docs/settings.md")));
        QVERIFY(!rows.empty());
        for (const auto& [label, row] : rows) {
            // Everything after the first space, so "[Server] Foo" gives "Foo".
            const QString name = label.section(QLatin1Char(' '), 1);
            const QByteArray section = row.section.toLatin1();
            const QByteArray key = name.toLatin1();
            const bool known = FindServerKey(section, key) || FindClientKey(section, key);
            QVERIFY2(known, qPrintable(QStringLiteral("docs/settings.md: %1 is no key").arg(label)));
        }
    }

    // A man page's "[Section] keys ...: A, B, C." lines name every key of the section, in the
    // file's order; every "Key (default N" in it gives the table's default.
    void manPagesListTheKeys_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("sections");
        // Just the sections named here are checked, so a new section in the tables must be added
        // to its page's list.
        QTest::newRow("RyxServer.1") << QStringLiteral("packaging/man/RyxServer.1")
                                     << QStringList{"Server", "Projects", "Users", "Rights"};
        QTest::newRow("RyxClient.1") << QStringLiteral("packaging/man/RyxClient.1") << QStringList{"Client"};
    }
    void manPagesListTheKeys()
    {
        QFETCH(QString, page);
        QFETCH(QStringList, sections);
        const QString text = ReadSource(page);
        QVERIFY2(!text.isEmpty(), qPrintable(page));
        QVERIFY2(text.contains(QLatin1String("docs/settings.md")), "the page points at the settings reference");

        // The list must stand on one line and end with a full stop; words between "keys" and the
        // colon are allowed.
        static const QRegularExpression list(QStringLiteral("^\\[(\\w+)\\] keys[^:\\n]*: (.+)\\.$"),
                                             QRegularExpression::MultilineOption);
        std::map<QString, QStringList> listed;
        for (auto it = list.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // Backslashes are roff escapes and no part of a name: "A, B\-C" gives "A" and "B-C".
            listed[m.captured(1)] = m.captured(2).remove(QLatin1String("\\")).split(QStringLiteral(", "));
        }
        for (const QString& section : sections) {
            QStringList names;
            for (const KeyInfo* key : EveryKey())
                if (QLatin1String(key->section) == section)
                    names << QLatin1String(key->name);
            QVERIFY2(listed.count(section), qPrintable(QStringLiteral("%1 lists no keys of [%2]").arg(page, section)));
            QCOMPARE(listed[section], names);
        }

        // Up to three characters that are not part of a word, such as a closing quote, may stand
        // between the name and the space before the bracket.
        static const QRegularExpression mention(QStringLiteral("\\b(\\w+)\\W{0,3} \\(default (-?\\d+)"));
        for (auto it = mention.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // A word that is a key in several of the page's sections must match the default in
            // each of them; a word that is a key in none is passed over.
            for (const QString& section : sections) {
                const KeyInfo* key = FindServerKey(section.toLatin1(), m.captured(1).toLatin1());
                if (!key)
                    key = FindClientKey(section.toLatin1(), m.captured(1).toLatin1());
                if (!key)
                    continue;
                QVERIFY2(m.captured(2) == key->DefaultText(), qPrintable(m.captured(0)));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestSettingsReference)
#include "tst_settingsreference.moc"
