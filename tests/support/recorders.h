#pragma once
// What the code under test says to its front end: event lines and operator notices, recorded.

#include "common/util/eventlog.h"
#include "common/util/notice.h"

#include <QStringList>

#include <mutex>
#include <utility>

namespace ryx::test {

// An event list that keeps its lines and their time texts; interface thread only, like a
// window's list.
class RecordingSink : public EventSink
{
public:
    int LineCount() const override { return int(lines.size()); }
    void RemoveFirstLine() override
    {
        lines.removeFirst();
        if (!times.isEmpty())
            times.removeFirst();
    }
    void AppendLine(const QString& timeText, const QString& text) override
    {
        times << timeText;
        lines << text;
    }
    QStringList times;
    QStringList lines;
};

// A RecordingSink registered as the event list for its lifetime.
class ScopedSink : public RecordingSink
{
public:
    ScopedSink() { EventLog::Instance().SetSink(this); }
    ~ScopedSink() override { EventLog::Instance().SetSink(nullptr); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;
};

// Keeps the notices it is shown; any thread may show one.
class RecordingNotice : public OperatorNotice
{
public:
    void ShowNotice(const QString& text, bool) override
    {
        std::lock_guard lock(m_mutex);
        m_texts << text;
    }
    QStringList Texts() const
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    // The notices so far; the list starts empty again.
    QStringList Take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_texts, {});
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_texts;
};

// A RecordingNotice registered as the notice target for its lifetime.
class ScopedNotice : public RecordingNotice
{
public:
    ScopedNotice() { SetOperatorNotice(this); }
    ~ScopedNotice() override { SetOperatorNotice(nullptr); }
};

} // namespace ryx::test
