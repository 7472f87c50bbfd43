/*
 * Forwards to ShowModalBox with the warning icon and title fixed.
 */
#include "server/ui/modal.h"

namespace ryx {

void ShowMessageBox(QWidget* parent, const QString& text)
{
    ShowModalBox(parent, QMessageBox::Warning, QStringLiteral("RyxServer"), text);
}

} // namespace ryx
