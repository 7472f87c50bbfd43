#include "common/util/eventlog.h"

#include "common/util/versioninfo.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

namespace ryx {

namespace {

struct PendingLine
{
    QString timeText;
    QString text;
    EventPriority priority = EventPriority::Info;
};

bool OnInterfaceThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no interface thread to hand lines to.
    return app == nullptr || QThread::currentThread() == app->thread();
}

} // namespace

struct EventLog::Private
{
    // g_logLock: one AddEvent is one unit (queue position and file line together).
    std::recursive_mutex logLock;
    std::atomic<EventSink*> sink{nullptr};
    std::deque<PendingLine> pending; // guarded by logLock
    std::function<bool()> writeLog;  // guarded by logLock
    QString programFolder;           // guarded by logLock; empty: the running program's folder
    QFile logFile;                   // guarded by logLock
    bool fileFailing = false;        // guarded by logLock; said once, until a line is written again
    // Sink calls run one at a time (only the interface thread drains while an application exists).
    std::recursive_mutex drainLock;
    bool draining = false; // guarded by drainLock

    // Empty, or the line that says the file cannot be written, once until it can be again.
    QString WriteFileLine(const QString& timeText, const QString& text);
    void Drain();
};

QString EventLog::Private::WriteFileLine(const QString& timeText, const QString& text)
{
    QString failure;
    if (!logFile.isOpen()) {
        QString folder = programFolder.isEmpty() ? ProgramFolder() : programFolder;
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        logFile.setFileName(folder + QStringLiteral("RyxServer.log"));
        // Unbuffered: every line reaches the system at once, so a crash loses no logged line.
        if (!logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            failure = logFile.errorString(); // the next file line tries again
    }
    if (failure.isEmpty()) {
        const QByteArray line = timeText.toUtf8() + " - " + EventLog::OneLine(text).toUtf8() + '\n';
        errno = 0;
        if (logFile.write(line) == line.size()) {
            fileFailing = false;
            return {};
        }
        // A short write sets no error of the file, only errno.
        const int error = errno;
        failure = error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : logFile.errorString();
        logFile.close(); // opened anew for the next file line, which may find room again
    }
    if (fileFailing)
        return {};
    fileFailing = true;
    return QStringLiteral("Cannot write the event log file %1: %2; event lines are missing from it until it can be "
                          "written again")
        .arg(logFile.fileName(), failure);
}

void EventLog::Private::Drain()
{
    std::lock_guard drainGuard(drainLock);
    // A sink that logs from inside AppendLine must not reorder lines: the outer loop shows them.
    if (draining)
        return;
    draining = true;
    for (;;) {
        PendingLine line;
        {
            std::lock_guard lock(logLock);
            if (pending.empty())
                break;
            line = std::move(pending.front());
            pending.pop_front();
        }
        // The sink is called without g_logLock so that other threads never wait for the interface thread.
        EventSink* target = sink.load();
        if (target == nullptr)
            continue;
        if (target->LineCount() > MaxEventLines)
            target->RemoveFirstLine();
        target->AppendEvent(line.timeText, line.text, line.priority);
    }
    draining = false;
}

EventLog::EventLog() : d(new Private) {}

EventLog::~EventLog()
{
    CloseLogFile();
    delete d;
}

EventLog& EventLog::Instance()
{
    static EventLog log;
    return log;
}

void EventLog::AddEvent(const char* text, bool toFile, EventPriority priority)
{
    AddEvent(QString::fromUtf8(text ? text : ""), toFile, priority);
}

void EventLog::AddEvent(const QString& text, bool toFile, EventPriority priority)
{
    const bool direct = OnInterfaceThread();
    {
        std::lock_guard lock(d->logLock);
        if (d->sink.load() == nullptr)
            return;
        const QString timeText = TimeText();
        const bool writeLog = d->writeLog && d->writeLog();
        const QString failure = writeLog && toFile ? d->WriteFileLine(timeText, text) : QString();
        d->pending.push_back({timeText, text, priority});
        if (!failure.isEmpty())
            d->pending.push_back({timeText, failure, EventPriority::Warning});
    }
    if (direct) {
        d->Drain();
        return;
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [this] { d->Drain(); }, Qt::QueuedConnection);
}

void EventLog::SetSink(EventSink* sink)
{
    d->sink.store(sink);
    if (sink == nullptr) {
        // Lines handed over for a view that is gone are lost, like lines added while it is gone.
        std::lock_guard lock(d->logLock);
        d->pending.clear();
    }
}

EventSink* EventLog::Sink() const
{
    return d->sink.load();
}

void EventLog::SetWriteLogProvider(std::function<bool()> provider)
{
    std::lock_guard lock(d->logLock);
    d->writeLog = std::move(provider);
}

void EventLog::SetProgramFolder(const QString& folder)
{
    std::lock_guard lock(d->logLock);
    d->programFolder = folder;
}

void EventLog::CloseLogFile()
{
    std::lock_guard lock(d->logLock);
    d->logFile.close();
}

void EventLog::ReopenLogFile()
{
    CloseLogFile();
}

QString EventLog::TimeText()
{
    // The local time asks the C library for the time zone, which checks /etc/localtime with a
    // stat() every time: the text is made once per second and thread (an older server's build
    // sends its output as event lines, hundreds of thousands a build).
    thread_local std::time_t s_second = -1;
    thread_local QString s_text;
    // Not time(): its coarse clock may still say the second before the one QDateTime reads.
    const std::time_t second = std::time_t(QDateTime::currentSecsSinceEpoch());
    if (second == s_second)
        return s_text;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(qint64(second));
    const QDate date = now.date();
    const QTime time = now.time();
    s_text = QString::asprintf("%02d.%02d.%4d %02d:%02d:%02d", date.day(), date.month(), date.year(), time.hour(),
                               time.minute(), time.second());
    s_second = second;
    return s_text;
}

QString EventLog::OneLine(const QString& text)
{
    QString line = text;
    for (QChar& c : line) {
        if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return line;
}

} // namespace ryx
