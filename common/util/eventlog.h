#pragma once
// The process-wide event list and log file ("RyxServer.log" in the program folder).

#include <QString>
#include <functional>

namespace ryx {

// How much a line matters, in syslog's numbers: the journal files a line under the number it
// starts with ("<4>"), so that `journalctl -p warning` finds refused logins and failed builds.
enum class EventPriority
{
    Error = 3,
    Warning = 4,
    Info = 6,
};

// Where the event list is drawn: the main windows' list widget, the headless server's standard
// output, a test. All calls arrive on the interface thread (the thread of the QCoreApplication).
class EventSink
{
public:
    virtual ~EventSink() = default;
    virtual int LineCount() const = 0;
    virtual void RemoveFirstLine() = 0;
    // Appends a line and scrolls it into view.
    virtual void AppendLine(const QString& timeText, const QString& text) = 0;
    // The line with its priority; a sink that does not show priorities draws the line alone.
    virtual void AppendEvent(const QString& timeText, const QString& text, EventPriority priority)
    {
        (void)priority;
        AppendLine(timeText, text);
    }
};

class EventLog
{
public:
    static constexpr int MaxEventLines = 256;

    static EventLog& Instance();

    // Any thread. Copies `text`; never waits for the interface thread.
    void AddEvent(const char* text, bool toFile, EventPriority priority = EventPriority::Info);
    void AddEvent(const QString& text, bool toFile, EventPriority priority = EventPriority::Info);

    // Interface thread only. Null unregisters (then AddEvent records nothing, file included).
    void SetSink(EventSink* sink);
    EventSink* Sink() const;

    // Read at every call; default "off".
    void SetWriteLogProvider(std::function<bool()> provider);
    // Folder of the log file, with or without its trailing "/".
    void SetProgramFolder(const QString& folder);

    void CloseLogFile();
    // Log rotation: closes the file; the next file line opens it anew.
    void ReopenLogFile();

    // Formats the current local time as "%02d.%02d.%4d %02d:%02d:%02d".
    static QString TimeText();
    // `text` with line breaks and other control characters as blanks: a text that came from a
    // client or a server cannot forge lines of a file or a stream.
    static QString OneLine(const QString& text);

private:
    EventLog();
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    struct Private;
    Private* d;
};

inline void AddEvent(const QString& text, bool toFile, EventPriority priority = EventPriority::Info)
{
    EventLog::Instance().AddEvent(text, toFile, priority);
}

} // namespace ryx
