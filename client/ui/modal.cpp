/*
 * Gives the client's boxes their common title and leaves showing them to the shared helpers.
 */
#include "client/ui/modal.h"

namespace ryx::client {

void ShowMessageBox(QWidget* owner, const QString& text, const QString& title, QMessageBox::Icon icon)
{
    ShowModalBox(owner, icon, title.isEmpty() ? QString::fromLatin1(ApplicationTitle) : title, text);
}

bool AskYesNo(QWidget* owner, const QString& text)
{
    // Qualified, since the function here hides it.
    return ryx::AskYesNo(owner, QString::fromLatin1(ApplicationTitle), text);
}

} // namespace ryx::client
