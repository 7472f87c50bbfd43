#pragma once
// COutputPane: a build's output as the server sends it, or a build's whole log, in a fixed-width
// font so that carets line up; error and warning lines stand out. "Find" and "Copy" above it.
// Interface thread only.

#include <QByteArray>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ryx::client {

class COutputPane : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(COutputPane)
public:
    enum class LineKind
    {
        Plain,
        Warning,
        Error
    };
    // The same lines the server's failure summary picks are errors; "warning:" marks a warning.
    static LineKind KindOf(const QString& line);

    explicit COutputPane(QWidget* parent = nullptr);

    // Empties the pane for a new build or log, `caption` above it.
    void Start(const QString& caption);
    void AppendLine(const QString& line);
    // A log's bytes as they come: whole lines are shown, the rest waits for its line end.
    void AppendBytes(const QByteArray& bytes);
    // The log is whole: its last line, if it had no line end.
    void FinishBytes();

    QString Caption() const;
    void SetCaption(const QString& caption);
    QPlainTextEdit* Text() const { return m_pText; }
    QLineEdit* FindEdit() const { return m_pFind; }
    // The next match of the find box's text after the cursor, from the top again at the end;
    // false when there is none.
    bool FindNext();
    // The selection, or the whole output when nothing is selected, to the clipboard.
    void Copy();

private:
    QLabel* m_pCaption = nullptr;
    QLineEdit* m_pFind = nullptr;
    QPushButton* m_pFindButton = nullptr;
    QPushButton* m_pCopyButton = nullptr;
    QPlainTextEdit* m_pText = nullptr;
    QByteArray m_pending;
};

} // namespace ryx::client
