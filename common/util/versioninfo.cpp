#include "common/util/versioninfo.h"

#include "common/util/text.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace ryx {

namespace {

// The record's markers are built at run time: were they stored whole in this code, every program
// linking it would seem to carry a record of its own.
QByteArray Unmask(const unsigned char* masked, int length)
{
    static volatile unsigned char key = 0x5A;
    QByteArray out(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        out[i] = static_cast<char>(masked[i] ^ key);
    return out;
}

const QByteArray& StartMarker()
{
    // 0x7F "RYXVERSION" 0x01, each byte XOR 0x5A.
    static const unsigned char masked[] = {0x25, 0x08, 0x03, 0x02, 0x0C, 0x1F, 0x08, 0x09, 0x13, 0x15, 0x14, 0x5B};
    static const QByteArray marker = Unmask(masked, sizeof masked);
    return marker;
}

const QByteArray& EndMarker()
{
    // 0x7F "RYXVERSIONEND", each byte XOR 0x5A.
    static const unsigned char masked[] = {0x25, 0x08, 0x03, 0x02, 0x0C, 0x1F, 0x08,
                                           0x09, 0x13, 0x15, 0x14, 0x1F, 0x14, 0x1E};
    static const QByteArray marker = Unmask(masked, sizeof masked);
    return marker;
}

// A record longer than this is not one of ours.
constexpr qsizetype MaxRecordBody = 4096;

// The body ("Key=value\n" lines) of the first well-formed record in `data`, or a null array.
QByteArray FindRecordBody(QByteArrayView data)
{
    const QByteArray& start = StartMarker();
    const QByteArray& end = EndMarker();
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = data.indexOf(start, from);
        if (at < 0)
            return {};
        const qsizetype bodyStart = at + start.size();
        const QByteArrayView window = data.sliced(bodyStart, qMin(MaxRecordBody, data.size() - bodyStart));
        const qsizetype bodyEnd = window.indexOf(end);
        // A broken start followed by a whole record: the whole one counts.
        const qsizetype restart = bodyEnd < 0 ? -1 : window.first(bodyEnd).indexOf(start);
        if (bodyEnd >= 0 && restart < 0)
            return window.first(bodyEnd).toByteArray();
        from = restart >= 0 ? bodyStart + restart : bodyStart;
    }
}

QByteArray RecordValue(const QByteArray& body, QByteArrayView key)
{
    for (const QByteArray& line : body.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0 && QByteArrayView(line).first(eq) == key)
            return line.mid(eq + 1);
    }
    return {};
}

// "a,b,c,d" in the resource form; missing or unreadable parts are 0.
QString VersionText(const QByteArray& text)
{
    unsigned parts[4] = {0, 0, 0, 0};
    const QList<QByteArray> fields = text.split(',');
    for (int i = 0; i < 4 && i < fields.size(); ++i)
        parts[i] = fields[i].trimmed().toUInt();
    return QString::asprintf("%u,%u,%u,%u", parts[0], parts[1], parts[2], parts[3]);
}

} // namespace

void ReadVersionInfo(VersionInfo& info, const char* filePath, const char* language, const char* name)
{
    // The record has one string table, so any language names it.
    Q_UNUSED(language);
    if (filePath == nullptr || *filePath == '\0')
        return;
    QFile file(QString::fromUtf8(filePath));
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray body;
    const qint64 size = file.size();
    if (uchar* mapped = size > 0 ? file.map(0, size) : nullptr) {
        body = FindRecordBody(QByteArrayView(reinterpret_cast<const char*>(mapped), size));
        file.unmap(mapped);
    } else {
        body = FindRecordBody(file.readAll());
    }
    if (body.isNull())
        return;

    info.productVersion = VersionText(RecordValue(body, "ProductVersion"));
    info.fileVersion = VersionText(RecordValue(body, "FileVersion"));
    if (name != nullptr && *name != '\0') {
        const QByteArray value = RecordValue(body, name);
        if (!value.isNull())
            info.stringValue = QString::fromUtf8(value);
    }

    QByteArray rest = info.productVersion.toLatin1();
    for (int i = 0; i < 4; ++i) {
        info.numbers[i] = LeadingInt(rest);
        const qsizetype comma = rest.indexOf(',');
        if (comma <= 0)
            break;
        rest = rest.mid(comma + 1);
    }
}

void ReadOwnVersionInfo(VersionInfo& info, const char* language, const char* name)
{
    ReadVersionInfo(info, ProgramPath().toUtf8().constData(), language, name);
}

QString ProgramPath()
{
    static const QString path = [] {
        const QString resolved = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        if (!resolved.isEmpty())
            return resolved;
        char buffer[4096];
        const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        QString linked = n > 0 ? QString::fromUtf8(buffer, n) : QString();
        // A program file replaced while running still names itself, with this mark.
        if (linked.endsWith(QLatin1String(" (deleted)")))
            linked.chop(10);
        return linked;
    }();
    return path;
}

QString ProgramFolder()
{
    const QString path = ProgramPath();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.left(slash + 1) : QStringLiteral("./");
}

} // namespace ryx
