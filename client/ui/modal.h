#pragma once
// The client windows' boxes, over the shared "next answer" seam (common/widgets/modal.h), which
// also brings RunModal and ModalAnswers.

#include "common/widgets/modal.h"

namespace ryx::client {

// The application's title, on every box.
inline constexpr char ApplicationTitle[] = "RyxClient";

// A modal box with OK over `owner`, titled "RyxClient" unless `title` is given.
void ShowMessageBox(QWidget* owner, const QString& text, const QString& title = QString(),
                    QMessageBox::Icon icon = QMessageBox::Information);
// A modal question titled "RyxClient" with Yes and No (No the default); true on Yes.
bool AskYesNo(QWidget* owner, const QString& text);

} // namespace ryx::client
