#include "common/widgets/dialogs.h"

#include "common/util/utils.h"

#include <QFileDialog>

#include <cstring>

namespace ryx {

namespace {

// The callers' fields hold 260 bytes; a longer choice cannot be returned whole.
constexpr int PathCapacity = 260;

bool StorePath(char* target, const QString& path)
{
    const QByteArray bytes = path.toUtf8();
    if (bytes.isEmpty() || bytes.size() >= PathCapacity)
        return false;
    CopyCut(target, bytes.constData(), PathCapacity);
    return true;
}

} // namespace

bool BrowseForFolder(char* folder, const char* title, QWidget* owner)
{
    const QString caption = title ? QString::fromUtf8(title) : QStringLiteral("Выберите каталог");
    QString chosen = QFileDialog::getExistingDirectory(owner, caption, QString(), QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty())
        return false;
    if (!chosen.endsWith(QLatin1Char('/')))
        chosen += QLatin1Char('/');
    return StorePath(folder, chosen);
}

bool ChooseSaveFile(char* chosen, const char* initialPath, QWidget* owner)
{
    const char* initial = initialPath ? initialPath : "";
    const QString folder = QString::fromUtf8(ExtractPathParts(initial, "1"));
    const QString name = QString::fromUtf8(ExtractPathParts(initial, "23"));
    QString start = folder;
    if (!name.isEmpty())
        start = folder.isEmpty() ? name : QDir(folder).filePath(name);
    // Nothing is written here: the field only names a file, so an existing one needs no confirmation.
    const QString path =
        QFileDialog::getSaveFileName(owner, QString(), start, QString(), nullptr, QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty())
        return false;
    return StorePath(chosen, path);
}

} // namespace ryx
