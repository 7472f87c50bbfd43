#include "client/ui/modal.h"

#include <QDialog>
#include <QPushButton>

#include <deque>

namespace ryx {

namespace {

struct Answers
{
    bool installed = false;
    std::deque<ModalAnswer> queue;
    int unanswered = 0;
};

Answers& TheAnswers()
{
    static Answers answers;
    return answers;
}

} // namespace

void ModalAnswers::Install()
{
    Answers& answers = TheAnswers();
    answers.installed = true;
    answers.queue.clear();
    answers.unanswered = 0;
}

void ModalAnswers::Uninstall()
{
    TheAnswers() = Answers();
}

void ModalAnswers::Push(ModalAnswer answer)
{
    TheAnswers().queue.push_back(std::move(answer));
}

int ModalAnswers::Pending()
{
    return int(TheAnswers().queue.size());
}

int ModalAnswers::Unanswered()
{
    return TheAnswers().unanswered;
}

int RunModal(QDialog& dialog)
{
    Answers& answers = TheAnswers();
    if (!answers.installed)
        return dialog.exec();
    dialog.setResult(QDialog::Rejected);
    dialog.show();
    if (answers.queue.empty()) {
        ++answers.unanswered;
    } else {
        const ModalAnswer answer = std::move(answers.queue.front());
        answers.queue.pop_front();
        answer(dialog);
        if (dialog.isVisible())
            ++answers.unanswered;
    }
    if (dialog.isVisible())
        dialog.reject();
    return dialog.result();
}

void ShowMessageBox(QWidget* owner, const QString& text, const QString& title, QMessageBox::Icon icon)
{
    QMessageBox box(icon, title.isEmpty() ? QString::fromLatin1(ApplicationTitle) : title, text, QMessageBox::Ok,
                    owner);
    box.setObjectName(QStringLiteral("messageBox"));
    RunModal(box);
}

bool AskYesNo(QWidget* owner, const QString& text)
{
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(ApplicationTitle), text,
                    QMessageBox::Yes | QMessageBox::No, owner);
    box.setObjectName(QStringLiteral("questionBox"));
    box.setDefaultButton(QMessageBox::No);
    RunModal(box);
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

} // namespace ryx
