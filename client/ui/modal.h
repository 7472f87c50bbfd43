#pragma once
// Every modal box and dialog of the client runs through here, so that a test can answer it
// without a screen or a user: the "next answer" seam.

#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace ryx {

// What a test does with a modal window in place of the user: the window is shown, filled in,
// and handed over; the answer ends it (a button click, done()) as a user would.
using ModalAnswer = std::function<void(QDialog&)>;

class ModalAnswers
{
public:
    // Test only: from now on modal windows take their answers from the queue, in order. A modal
    // window with no answer left, or one the answer leaves open, is rejected and counted.
    static void Install();
    // Back to real modal windows; forgets the queue and the count.
    static void Uninstall();
    static void Push(ModalAnswer answer);
    static int Pending();
    static int Unanswered();
};

// Runs `dialog` modally (or through the next answer); its result code.
int RunModal(QDialog& dialog);

// A modal box with OK over `owner`, titled "RyxClient" unless `title` is given.
void ShowMessageBox(QWidget* owner, const QString& text, const QString& title = QString(),
                    QMessageBox::Icon icon = QMessageBox::Information);
// A modal question with Yes and No (No the default); true on Yes.
bool AskYesNo(QWidget* owner, const QString& text);

// The application's title, on every box.
inline constexpr char ApplicationTitle[] = "RyxClient";

} // namespace ryx
