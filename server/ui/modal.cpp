#include "server/ui/modal.h"

#include "common/widgets/dialogs.h"
#include "common/util/utils.h"

#include <QDialog>
#include <QMessageBox>

namespace ryx {

namespace {
std::function<void(const QString&)> g_messageBoxAnswer;
std::function<int(QDialog&)> g_dialogRunner;
std::function<QString(const QString&)> g_chooserAnswer;

bool AnswerChooser(char* target, const char* asked)
{
    const QByteArray path = g_chooserAnswer(QString::fromUtf8(asked ? asked : "")).toUtf8();
    if (path.isEmpty() || path.size() >= 260)
        return false;
    CopyCut(target, path.constData(), 260);
    return true;
}

} // namespace

bool ChooseFolder(char* folder, const char* title, QWidget* owner)
{
    return g_chooserAnswer ? AnswerChooser(folder, title) : BrowseForFolder(folder, title, owner);
}

bool ChooseFile(char* chosen, const char* initialPath, QWidget* owner)
{
    return g_chooserAnswer ? AnswerChooser(chosen, initialPath) : ChooseSaveFile(chosen, initialPath, owner);
}

void SetChooserAnswer(std::function<QString(const QString&)> answer)
{
    g_chooserAnswer = std::move(answer);
}

void ShowMessageBox(QWidget* parent, const QString& text)
{
    if (g_messageBoxAnswer) {
        g_messageBoxAnswer(text);
        return;
    }
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(QMessageBox::Warning, QStringLiteral("RyxServer"), shown, QMessageBox::Ok, parent);
    box.exec();
}

int RunModal(QDialog& dialog)
{
    if (g_dialogRunner) {
        dialog.show();
        return g_dialogRunner(dialog);
    }
    return dialog.exec();
}

void SetMessageBoxAnswer(std::function<void(const QString&)> answer)
{
    g_messageBoxAnswer = std::move(answer);
}

void SetDialogRunner(std::function<int(QDialog&)> runner)
{
    g_dialogRunner = std::move(runner);
}

} // namespace ryx
