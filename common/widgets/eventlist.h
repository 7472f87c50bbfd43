#pragma once
// The event list both programs draw ("Date, time", "Event") and the event log's sink behind it.
// Lines arrive one by one on the interface thread; they are put into the list in batches, once
// per turn of the event loop, so a busy program costs one repaint per batch instead of one per
// line. Interface thread only.

#include "common/util/eventlog.h"

#include <QAbstractTableModel>
#include <QTableView>

#include <deque>

namespace ryx {

// The lines of the list; an event shows as one line, its tooltip shows it whole.
class CEventListModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    struct Line
    {
        QString timeText;
        QString text;
    };
    // Removes `removeFirst` lines from the top, then appends `lines` (which it empties).
    void Apply(int removeFirst, std::deque<Line>& lines);

private:
    std::deque<Line> m_lines;
};

// The list view over the model, and the sink that batches the lines. Whoever makes it the event
// log's sink; it stops being the sink when destroyed.
class CEventListView : public QTableView, public EventSink
{
    Q_OBJECT
    Q_DISABLE_COPY(CEventListView)
public:
    // The time column is 120 px, or wider by `timePadding` than a time text in this platform's
    // font; each row is `rowPadding` higher than the font.
    CEventListView(QWidget* parent, int timePadding, int rowPadding);
    ~CEventListView() override;

    int LineCount() const override;
    void RemoveFirstLine() override;
    void AppendLine(const QString& timeText, const QString& text) override;

    // Puts the waiting lines into the list now (tests; otherwise the event loop does it).
    void Flush();
    // The lines in the list, oldest first, "time\ttext" each as shown (a batch not yet put in is
    // not among them).
    QStringList ShownLines() const;
    // The event texts in the list, whole, oldest first.
    QStringList EventTexts() const;

protected:
    // A batch of new lines, just before it goes into the list.
    virtual void LinesArriving(const std::deque<CEventListModel::Line>& lines);

private:
    void ScheduleFlush();

    CEventListModel m_model;
    std::deque<CEventListModel::Line> m_pending;
    int m_nPendingRemovals = 0;
    bool m_bFlushScheduled = false;
};

} // namespace ryx
