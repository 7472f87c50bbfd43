#pragma once
// Folder and save-file pickers. Interface thread only.

class QWidget;

namespace ryx {

// On OK `folder` (260 bytes) receives the chosen folder with a trailing "/".
bool BrowseForFolder(char* folder, const char* title, QWidget* owner);
// On OK `chosen` (260 bytes) receives the full path.
bool ChooseSaveFile(char* chosen, const char* initialPath, QWidget* owner);

} // namespace ryx
