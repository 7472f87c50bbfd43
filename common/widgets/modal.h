#pragma once
// Every modal box, dialog and chooser of both programs' windows runs through here, so that a
// test can answer it in place of a user: the "next answer" seam. Interface thread only.

#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace ryx {

// What a test does with a modal window (a dialog or a message box): the window is shown,
// filled in, and handed over; the answer ends it (a button click, done()) as a user would.
using ModalAnswer = std::function<void(QDialog&)>;
// What a test picks in a folder or file chooser, given what the chooser was asked (its title
// for a folder, its initial path for a file); empty is Cancel.
using ChooserAnswer = std::function<QString(const QString& asked)>;

class ModalAnswers
{
public:
    // Test only: from now on modal windows and choosers take their answers from one queue, in
    // order. One that finds no answer left, or an answer of the other kind, is cancelled and
    // counted as unanswered, and so is a window that its answer leaves open.
    static void Install();
    // Back to real modal windows and choosers; forgets the queue and the count.
    static void Uninstall();
    static bool Installed();
    static void Push(ModalAnswer answer);
    static void PushChoice(ChooserAnswer answer);
    static int Pending();
    static int Unanswered();
};

// Runs `dialog` modally (or through the next answer); its result code.
int RunModal(QDialog& dialog);

// A modal box with `text` and OK over `owner`; a "\r\n" in the text shows as one line break.
void ShowModalBox(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text);
// A modal question with Yes and No (No the default); true on Yes.
bool AskYesNo(QWidget* owner, const QString& title, const QString& text);

// The folder and file choosers (BrowseForFolder, ChooseSaveFile), or the next answer: `folder`
// and `chosen` hold 260 bytes; a folder comes back with its trailing "/".
bool ChooseFolder(char* folder, const char* title, QWidget* owner);
bool ChooseFile(char* chosen, const char* initialPath, QWidget* owner);

} // namespace ryx
