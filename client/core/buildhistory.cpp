/*
 * Turns the build records the server sends into text for people or for scripts. ParseBuildRecord
 * splits one tab-separated record into a BuildRecord and rejects a malformed one whole.
 * HistoryLines lays a list of records out in aligned columns with local times, while HistoryJson
 * keeps the stored ISO times and raw numbers. The functions share no state, so the caller collects
 * the records and picks the form.
 */
#include "client/core/buildhistory.h"
#include "common/util/text.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace ryx {

namespace {

constexpr int RecordFields = 10;

// Overwrites `number` even when it returns false, so callers parse into a scratch value.
// toLongLong would take "+5"; that form is refused here.
bool ParseNumber(const QString& text, qint64& number)
{
    bool ok = false;
    number = text.toLongLong(&ok, 10);
    return ok && !text.startsWith(QLatin1Char('+'));
}

// Text that is no ISO date, the empty one included, is shown as it came rather than dropped.
QString LocalTime(const QString& iso)
{
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODate);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : iso;
}

// The result, and for a build that did not get through where it stopped and why.
QString ResultText(const BuildRecord& record)
{
    if (record.result == QLatin1String("built") || record.stage.isEmpty())
        return record.result;
    QString how = record.stage;
    // The test is for presence, not for zero: an exit code of 0 is shown too. "failed", "compile"
    // and 2 give "failed (compile, exit 2)".
    if (record.exitCode)
        how += QStringLiteral(", exit %1").arg(*record.exitCode);
    return QStringLiteral("%1 (%2)").arg(record.result, how);
}

} // namespace

bool ParseBuildRecord(const QByteArray& argument, BuildRecord& record)
{
    const QStringList fields = QString::fromUtf8(argument).split(QLatin1Char('\t'));
    if (fields.size() < RecordFields)
        return false;
    // Filled aside and copied at the end, so a record refused halfway leaves the caller's
    // untouched.
    BuildRecord parsed;
    if (!ParseNumber(fields[0], parsed.id) || !ParseNumber(fields[5], parsed.seconds))
        return false;
    parsed.project = fields[1];
    parsed.user = fields[2];
    parsed.start = fields[3];
    parsed.end = fields[4];
    parsed.result = fields[6];
    parsed.stage = fields[7];
    // An empty field means no exit code, which is kept apart from an exit code of 0.
    if (!fields[8].isEmpty()) {
        qint64 code = 0;
        if (!ParseNumber(fields[8], code))
            return false;
        parsed.exitCode = code;
    }
    // A subject is the last field and may itself hold a tab.
    parsed.revision = fields.mid(RecordFields - 1).join(QLatin1Char('\t'));
    record = parsed;
    return true;
}

QStringList HistoryLines(const QList<BuildRecord>& records, bool withProject)
{
    QList<QStringList> rows;
    for (const BuildRecord& record : records) {
        QStringList row{QString::number(record.id)};
        if (withProject)
            row << record.project;
        row << LocalTime(record.start) << QString::fromLatin1(DurationText(record.seconds)) << record.user
            << ResultText(record) << record.revision;
        rows << row;
    }
    // The widths need every row first, so the lines are built in a second pass. With ids 7 and
    // 123, column 0 is 3 wide and 7 becomes "  7".
    QList<qsizetype> widths;
    for (const QStringList& row : std::as_const(rows))
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths << 0;
            widths[i] = qMax(widths[i], row[i].size());
        }
    QStringList lines;
    for (const QStringList& row : std::as_const(rows)) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (i > 0)
                line += QLatin1String("  ");
            // Numbers to the right, words to the left; the last column is not padded.
            if (i == 0)
                line += row[i].rightJustified(widths[i]);
            else
                line += i + 1 < row.size() ? row[i].leftJustified(widths[i]) : row[i];
        }
        // An empty revision would leave the separator, and the padding before it, at the end of
        // the line.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        lines << line;
    }
    return lines;
}

QByteArray HistoryJson(const QList<BuildRecord>& records)
{
    // QJsonObject sorts its keys, so the order of the inserts does not show in the output.
    QJsonArray array;
    for (const BuildRecord& record : records) {
        QJsonObject object;
        object.insert(QLatin1String("id"), record.id);
        object.insert(QLatin1String("project"), record.project);
        object.insert(QLatin1String("user"), record.user);
        object.insert(QLatin1String("start"), record.start);
        object.insert(QLatin1String("end"), record.end.isEmpty() ? QJsonValue(QJsonValue::Null) : record.end);
        object.insert(QLatin1String("seconds"), record.seconds);
        object.insert(QLatin1String("result"), record.result);
        object.insert(QLatin1String("stage"), record.stage);
        object.insert(QLatin1String("exit_code"),
                      record.exitCode ? QJsonValue(*record.exitCode) : QJsonValue(QJsonValue::Null));
        object.insert(QLatin1String("revision"), record.revision);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

} // namespace ryx
