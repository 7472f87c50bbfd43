#pragma once
// The server windows' boxes, over the shared "next answer" seam (common/widgets/modal.h), which
// also brings RunModal and the choosers. Interface thread only.

#include "common/widgets/modal.h"

namespace ryx {

// A warning box titled "RyxServer" with the text and an OK button, as the Windows program's
// message boxes.
void ShowMessageBox(QWidget* parent, const QString& text);

} // namespace ryx
