#pragma once
// CHistoryView: the newest builds of the chosen project as the server keeps them: number, time,
// duration, user, result (a coloured mark and the word) and revision. A double-click asks for
// that build's log. Interface thread only.

#include "client/core/buildhistory.h"

#include <QTreeWidget>

namespace ryx::client {

class CHistoryView : public QTreeWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(CHistoryView)
public:
    enum Column
    {
        NumberColumn,
        TimeColumn,
        DurationColumn,
        UserColumn,
        ResultColumn,
        RevisionColumn
    };
    // The mark's colour of a result word ("built", "failed", ...).
    static QColor ResultColour(const QString& result);

    explicit CHistoryView(QWidget* parent = nullptr);

    void SetRecords(const QList<BuildRecord>& records);
    const QList<BuildRecord>& Records() const { return m_records; }
    // Whether the newest record shows a build that is still running.
    bool NewestRunning() const;

signals:
    void LogAsked(qint64 number, const QString& project);

private:
    QList<BuildRecord> m_records;
};

} // namespace ryx::client
