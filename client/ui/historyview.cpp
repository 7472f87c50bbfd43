/*
 * Lists build records as rows, where row n stands for record n. SetRecords() replaces the stored
 * copy and the rows together, so a double-click can turn its row back into a record and emit
 * LogAsked with that record's id and project.
 */
#include "client/ui/historyview.h"

#include "common/util/text.h"

#include <QDateTime>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>

namespace ryx::client {

namespace {

QIcon Mark(const QColor& colour)
{
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(colour.darker(140));
    painter.setBrush(colour);
    painter.drawEllipse(1, 1, 10, 10);
    return QIcon(pixmap);
}

QString LocalTime(const QString& iso)
{
    // A time marked as UTC is moved to the local zone: T12:00:00Z reads 14:00:00 at UTC+2. One
    // without a zone counts as local already, and text that does not parse is shown unchanged.
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODate);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : iso;
}

} // namespace

// The match is exact and case-sensitive; any other word, even an empty one, gets the last colour.
QColor CHistoryView::ResultColour(const QString& result)
{
    if (result == QLatin1String("built"))
        return QColor(0x2e, 0xa0, 0x43);
    if (result == QLatin1String("failed"))
        return QColor(0xd0, 0x20, 0x20);
    if (result == QLatin1String("running"))
        return QColor(0x20, 0x70, 0xd0);
    return QColor(0xe0, 0x90, 0x10); // stopped, cancelled
}

CHistoryView::CHistoryView(QWidget* parent) : QTreeWidget(parent)
{
    setObjectName(QStringLiteral("historyView"));
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHeaderLabels({QStringLiteral("Build"), QStringLiteral("Time"), QStringLiteral("Duration"),
                     QStringLiteral("User"), QStringLiteral("Result"), QStringLiteral("Revision")});
    header()->setStretchLastSection(true);
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        // The row serves as index into m_records, which holds only while the rows keep the order
        // SetRecords() gave them; sorting the view would ask for the wrong log.
        const int row = indexOfTopLevelItem(item);
        if (row >= 0 && row < m_records.size())
            emit LogAsked(m_records[row].id, m_records[row].project);
    });
}

void CHistoryView::SetRecords(const QList<BuildRecord>& records)
{
    m_records = records;
    clear();
    for (const BuildRecord& record : records) {
        // Passing the tree as parent appends the row and makes the tree its owner, so clear()
        // deletes it.
        auto* item = new QTreeWidgetItem(this);
        item->setText(NumberColumn, QString::number(record.id));
        item->setTextAlignment(NumberColumn, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(TimeColumn, LocalTime(record.start));
        // Without an end time the cell stays blank, whatever the record's seconds hold.
        item->setText(DurationColumn,
                      record.end.isEmpty() ? QString() : QString::fromLatin1(DurationText(record.seconds)));
        item->setText(UserColumn, record.user);
        item->setIcon(ResultColumn, Mark(ResultColour(record.result)));
        item->setText(ResultColumn, record.result);
        item->setText(RevisionColumn, record.revision);
    }
    // This runs after the rows are filled so that the widths fit them. The revision column is left
    // out because the header stretches it.
    for (int column = NumberColumn; column < RevisionColumn; ++column)
        resizeColumnToContents(column);
}

bool CHistoryView::NewestRunning() const
{
    // Only the first record is looked at, so the list must come newest first.
    return !m_records.isEmpty() && m_records.first().result == QLatin1String("running");
}

} // namespace ryx::client
