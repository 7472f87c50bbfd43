#include "server/pipeline/buildoutput.h"

#include "common/net/connectsoc.h"
#include "common/net/protocol.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace ryx {

namespace {

// Names this class writes; anything else in the folder is left alone.
const QRegularExpression& LogFileName()
{
    static const QRegularExpression name(QStringLiteral("^(\\d{8}-\\d{6})(?:-(\\d+))?\\.log$"));
    return name;
}

} // namespace

BuildOutput::BuildOutput(const QByteArray& project, int sendMode, std::function<void(const QByteArray&)> send)
    : m_project(project), m_nSendMode(sendMode), m_send(std::move(send))
{
}

BuildOutput::~BuildOutput()
{
    Close();
}

QString BuildOutput::SafeName(const QByteArray& project)
{
    QString name;
    for (qsizetype i = 0; i < project.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(project[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && i > 0);
        if (plain)
            name += QChar(c);
        else
            name += QStringLiteral("%%1").arg(c, 2, 16, QChar('0')).toUpper();
    }
    return name.isEmpty() ? QStringLiteral("%00") : name;
}

QByteArray BuildOutput::LogMessage(const QByteArray& text)
{
    QByteArray message = proto::LOG + text;
    // A NUL would end the message early; one byte stands for it.
    message.replace('\0', '?');
    if (message.size() > CConnectSoc::MaxBody) {
        qsizetype cut = CConnectSoc::MaxBody;
        // Back to the first byte of the character the cut falls into.
        while (cut > 4 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
            --cut;
        message.truncate(cut);
    }
    return message;
}

bool BuildOutput::Open(const QString& programFolder, const QByteArray& header)
{
    if (programFolder.isEmpty())
        return false;
    const QString folder = QDir(programFolder).filePath(QStringLiteral("builds/") + SafeName(m_project));
    if (!QDir().mkpath(folder))
        return false;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // After every file of the same second, even when the first ones were pruned already: a
    // reused lower number would sort as the oldest and be pruned at once.
    int first = 1;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        const QRegularExpressionMatch m = LogFileName().match(name);
        if (m.hasMatch() && m.captured(1) == stamp)
            first = std::max(first, (m.captured(2).isEmpty() ? 1 : m.captured(2).toInt()) + 1);
    }
    for (int n = first; n < first + 1000 && !m_file.isOpen(); ++n) {
        const QString path =
            QDir(folder).filePath(stamp + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + QStringLiteral(".log"));
        // O_EXCL: a second build of the same second never writes into the first one's file.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return false;
        }
        m_path = path;
    }
    if (!m_file.isOpen())
        return false;
    Prune(folder);
    m_file.write(header + '\n');
    return true;
}

void BuildOutput::Prune(const QString& folder)
{
    QDir dir(folder);
    struct Entry
    {
        QString stamp;
        int n;
        QString name;
    };
    std::vector<Entry> entries;
    for (const QString& name : dir.entryList(QDir::Files)) {
        const QRegularExpressionMatch m = LogFileName().match(name);
        if (m.hasMatch())
            entries.push_back({m.captured(1), m.captured(2).isEmpty() ? 1 : m.captured(2).toInt(), name});
    }
    if (entries.size() <= static_cast<size_t>(KeptFiles))
        return;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n; });
    for (size_t i = 0; i + KeptFiles < entries.size(); ++i)
        dir.remove(entries[i].name);
}

void BuildOutput::Write(const QByteArray& line)
{
    // Line by line: a follower and a running build's "GETLOG" read the file as it grows.
    if (m_file.isOpen() && m_file.write(line + '\n') > 0)
        m_file.flush();
    m_tail.push_back(line);
    if (m_tail.size() > static_cast<size_t>(TailLines))
        m_tail.pop_front();
}

void BuildOutput::Command(const QByteArray& commandLine)
{
    Write(QByteArrayLiteral("$ ") + commandLine);
}

void BuildOutput::Line(const QByteArray& line)
{
    Write(line);
    if (m_nSendMode == SendEveryLine && m_send)
        m_send(LogMessage(line));
}

void BuildOutput::End(const ProcessEnd& end)
{
    Write(QByteArrayLiteral("= ") + end.Text());
    m_file.flush();
}

void BuildOutput::SendTail()
{
    if (m_nSendMode != SendTailOnFailure || m_bTailSent || !m_send)
        return;
    m_bTailSent = true;
    for (const QByteArray& line : m_tail)
        m_send(LogMessage(line));
}

void BuildOutput::Close()
{
    if (m_file.isOpen())
        m_file.close();
}

} // namespace ryx
