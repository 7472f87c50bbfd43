#pragma once
// CRyxClientView: the event list that fills the main window ("Date, time", "Event") and the
// event log's sink. Interface thread only.

#include "common/util/eventlog.h"

#include <QAbstractTableModel>
#include <QTableView>

#include <deque>

namespace ryx {

class EventListModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    struct Line
    {
        QString timeText;
        QString text;
    };
    void Append(std::deque<Line>& lines);
    void RemoveFirst();

private:
    std::deque<Line> m_lines;
};

class CRyxClientView : public QTableView, public EventSink
{
    Q_OBJECT
    Q_DISABLE_COPY(CRyxClientView)
public:
    explicit CRyxClientView(QWidget* parent = nullptr);

    // EventSink: lines wait in a batch that is put into the list on the next turn of the event
    // loop, so a burst of lines costs one update of the list.
    int LineCount() const override;
    void RemoveFirstLine() override;
    void AppendLine(const QString& timeText, const QString& text) override;

    // The event texts in the list, oldest first (a batch not yet put in is not among them).
    QStringList EventTexts() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void FlushLines();
    // The event column fills the list, and grows past it (with a scroll bar) for a longer line.
    void FitEventColumn();

    EventListModel m_model;
    std::deque<EventListModel::Line> m_pending;
    bool m_bFlushPosted = false;
    int m_nWidestEvent = 0;
};

} // namespace ryx
