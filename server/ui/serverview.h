#pragma once
// The event list ("Date, time", "Event") and the event log's sink. Lines arrive one by one on
// the interface thread; they are put into the list in batches, once per turn of the event loop,
// so a busy server costs one repaint per batch instead of one per line.

#include "common/util/eventlog.h"

#include <QAbstractTableModel>
#include <QTableView>

#include <deque>

namespace ryx {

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
    // Removes `removeFirst` lines from the top, then appends `lines`.
    void Apply(int removeFirst, std::deque<Line>& lines);

private:
    std::deque<Line> m_lines;
};

class CRyxServerView : public QTableView, public EventSink
{
    Q_OBJECT
    Q_DISABLE_COPY(CRyxServerView)
public:
    // Registers itself as the event log's sink; unregisters when destroyed.
    explicit CRyxServerView(QWidget* parent);
    ~CRyxServerView() override;

    int LineCount() const override;
    void RemoveFirstLine() override;
    void AppendLine(const QString& timeText, const QString& text) override;

    // Puts the waiting lines into the list now (tests; otherwise the event loop does it).
    void Flush();
    // Lines shown so far, "time\ttext" each (tests, screenshots).
    QStringList ShownLines() const;

private:
    void ScheduleFlush();

    CEventListModel m_model;
    std::deque<CEventListModel::Line> m_pending;
    int m_nPendingRemovals = 0;
    bool m_bFlushScheduled = false;
};

} // namespace ryx
