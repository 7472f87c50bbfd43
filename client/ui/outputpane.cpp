/*
 * Shows build output or a stored log as coloured lines, with search and copy. Start empties the
 * pane for new text. Whole lines then come in through AppendLine, while raw bytes go through
 * AppendBytes, which keeps an unfinished line in m_pending until its end arrives or FinishBytes
 * writes it out.
 */
#include "client/ui/outputpane.h"

#include "common/util/errorlines.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

namespace ryx::client {

namespace {

// An invalid colour stands for plain text; AppendLine does not ask for it.
QColor ColourOf(COutputPane::LineKind kind)
{
    switch (kind) {
    case COutputPane::LineKind::Error:
        return QColor(0xc0, 0x00, 0x00);
    case COutputPane::LineKind::Warning:
        return QColor(0xa0, 0x60, 0x00);
    case COutputPane::LineKind::Plain:
        break;
    }
    return {};
}

} // namespace

// The error test comes first, so a line that passes both tests counts as an error.
COutputPane::LineKind COutputPane::KindOf(const QString& line)
{
    if (IsErrorLine(line.toUtf8()))
        return LineKind::Error;
    if (line.contains(QLatin1String("warning:"), Qt::CaseInsensitive))
        return LineKind::Warning;
    return LineKind::Plain;
}

COutputPane::COutputPane(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("outputPane"));
    m_pCaption = new QLabel(QStringLiteral("Build output"), this);
    m_pCaption->setObjectName(QStringLiteral("outputCaption"));
    m_pFind = new QLineEdit(this);
    m_pFind->setObjectName(QStringLiteral("outputFind"));
    m_pFind->setPlaceholderText(QStringLiteral("Find"));
    m_pFind->setMaximumWidth(180);
    m_pFindButton = new QPushButton(QStringLiteral("Find"), this);
    m_pFindButton->setObjectName(QStringLiteral("outputFindButton"));
    m_pCopyButton = new QPushButton(QStringLiteral("Copy"), this);
    m_pCopyButton->setObjectName(QStringLiteral("outputCopyButton"));

    m_pText = new QPlainTextEdit(this);
    m_pText->setObjectName(QStringLiteral("outputText"));
    m_pText->setReadOnly(true);
    m_pText->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_pText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // A very long build keeps its last lines; the full log is a double-click away.
    m_pText->setMaximumBlockCount(20000);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(m_pCaption, 1);
    top->addWidget(m_pFind);
    top->addWidget(m_pFindButton);
    top->addWidget(m_pCopyButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addLayout(top);
    layout->addWidget(m_pText, 1);

    connect(m_pFind, &QLineEdit::returnPressed, this, &COutputPane::FindNext);
    connect(m_pFindButton, &QPushButton::clicked, this, &COutputPane::FindNext);
    connect(m_pCopyButton, &QPushButton::clicked, this, &COutputPane::Copy);
}

void COutputPane::Start(const QString& caption)
{
    // Otherwise the unfinished end of an earlier log would run into the first new line.
    m_pending.clear();
    m_pText->clear();
    m_pCaption->setText(caption);
}

QString COutputPane::Caption() const
{
    return m_pCaption->text();
}

void COutputPane::SetCaption(const QString& caption)
{
    m_pCaption->setText(caption);
}

void COutputPane::AppendLine(const QString& line)
{
    QScrollBar* bar = m_pText->verticalScrollBar();
    // Measured before the insertion, which raises the maximum.
    const bool atEnd = bar->value() == bar->maximum();
    // A cursor of its own leaves the user's selection and search position alone.
    QTextCursor cursor(m_pText->document());
    cursor.movePosition(QTextCursor::End);
    // A cleared document already has one empty block, which takes the first line.
    if (!m_pText->document()->isEmpty())
        cursor.insertBlock();
    QTextCharFormat format;
    const LineKind kind = KindOf(line);
    if (kind != LineKind::Plain) {
        format.setForeground(ColourOf(kind));
        format.setFontWeight(kind == LineKind::Error ? QFont::Bold : QFont::Normal);
    }
    // A new block inherits the format of the one before; for a plain line the empty format ends
    // the colour of an error above it.
    cursor.setBlockCharFormat(format);
    cursor.insertText(line, format);
    // Only a reader at the bottom is carried along; one scrolled up keeps the place.
    if (atEnd)
        bar->setValue(bar->maximum());
}

// With "ab" pending, the bytes "c\r\nde\nf" give the lines "abc" and "de" and leave "f". Decoding
// waits for the whole line, so a UTF-8 character split between two pieces stays intact.
void COutputPane::AppendBytes(const QByteArray& bytes)
{
    m_pending += bytes;
    qsizetype from = 0;
    for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n', from)) {
        QByteArray line = m_pending.mid(from, end - from);
        if (line.endsWith('\r'))
            line.chop(1);
        AppendLine(QString::fromUtf8(line));
        from = end + 1;
    }
    m_pending.remove(0, from);
}

// With nothing pending, no blank line is added.
void COutputPane::FinishBytes()
{
    if (!m_pending.isEmpty())
        AppendLine(QString::fromUtf8(m_pending));
    m_pending.clear();
}

// Searches on from the cursor, which each match moves, and wraps round once. False means that the
// text is empty or occurs nowhere; after a failed search the cursor is at the top.
bool COutputPane::FindNext()
{
    const QString text = m_pFind->text();
    if (text.isEmpty())
        return false;
    if (m_pText->find(text))
        return true;
    // From the top again.
    QTextCursor cursor = m_pText->textCursor();
    cursor.movePosition(QTextCursor::Start);
    m_pText->setTextCursor(cursor);
    return m_pText->find(text);
}

void COutputPane::Copy()
{
    const QTextCursor cursor = m_pText->textCursor();
    // Going through selection() yields ordinary line breaks; selectedText() would give Unicode
    // paragraph separators.
    QApplication::clipboard()->setText(cursor.hasSelection() ? cursor.selection().toPlainText()
                                                             : m_pText->toPlainText());
}

} // namespace ryx::client
