#pragma once
// Every modal box and dialog of the server windows goes through here, so that a test can give
// the answer instead of an operator ("next answer"). Interface thread only.

#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace ryx {

// A box with the text and an OK button, as the Windows program's message boxes.
void ShowMessageBox(QWidget* parent, const QString& text);
// Runs `dialog` modally; its result (QDialog::Accepted or Rejected).
int RunModal(QDialog& dialog);

// The folder and file choosers (BrowseForFolder, ChooseSaveFile): `folder` and `chosen` hold
// 260 bytes; a folder comes back with its trailing "/".
bool ChooseFolder(char* folder, const char* title, QWidget* owner);
bool ChooseFile(char* chosen, const char* initialPath, QWidget* owner);

// Tests: while set, the choosers hand their title (folder) or initial path (file) to `answer`
// and return what it gives as the chosen path, as the real chooser would; empty is Cancel.
void SetChooserAnswer(std::function<QString(const QString& titleOrInitialPath)> answer);

// Tests: while set, ShowMessageBox hands the text to `answer` instead of showing a box, and
// RunModal hands the dialog to `runner` (shown, not modal), which drives it and returns the
// result. Null restores the real boxes.
void SetMessageBoxAnswer(std::function<void(const QString& text)> answer);
void SetDialogRunner(std::function<int(QDialog& dialog)> runner);

} // namespace ryx
