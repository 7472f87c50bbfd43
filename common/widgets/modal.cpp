/*
 * Routes dialogs, message boxes and choosers either to the real modal calls or to a queue of
 * prepared answers, depending on the installed flag. The queue, the flag and the unanswered count
 * live in one static object that ModalAnswers manages. RunModal and AnswerChooser both draw from
 * that queue through NextAnswer, so answers must be pushed in the order in which windows and
 * choosers will open.
 */
#include "common/widgets/modal.h"

#include "common/util/utils.h"
#include "common/widgets/dialogs.h"

#include <QDialog>
#include <QPushButton>

#include <deque>
#include <variant>

namespace ryx {

namespace {

using Answer = std::variant<ModalAnswer, ChooserAnswer>;

struct Answers
{
    bool installed = false;
    std::deque<Answer> queue;
    int unanswered = 0;
};

Answers& TheAnswers()
{
    static Answers answers;
    return answers;
}

// The next answer when it is a `T`; null (and counted) otherwise. Either way it is used up.
template <typename T> T NextAnswer()
{
    Answers& answers = TheAnswers();
    if (answers.queue.empty()) {
        ++answers.unanswered;
        return {};
    }
    Answer next = std::move(answers.queue.front());
    // Taken off the queue before the caller runs it, so an answer that opens a further window
    // leaves the next entry for that one.
    answers.queue.pop_front();
    if (T* answer = std::get_if<T>(&next))
        return std::move(*answer);
    ++answers.unanswered;
    return {};
}

// The callers' fields hold 260 bytes, as the real choosers fill them.
bool AnswerChooser(char* target, const char* asked)
{
    const ChooserAnswer answer = NextAnswer<ChooserAnswer>();
    if (!answer)
        return false;
    const QByteArray path = answer(QString::fromUtf8(asked ? asked : "")).toUtf8();
    // At most 259 bytes of UTF-8 fit beside the NUL; a longer path fails like Cancel, and `target`
    // stays untouched.
    if (path.isEmpty() || path.size() >= 260)
        return false;
    CopyCut(target, path.constData(), 260);
    return true;
}

} // namespace

void ModalAnswers::Install()
{
    Answers& answers = TheAnswers();
    answers.installed = true;
    // Answers pushed before this call are lost, so install first and push afterwards.
    answers.queue.clear();
    answers.unanswered = 0;
}

void ModalAnswers::Uninstall()
{
    TheAnswers() = Answers();
}

bool ModalAnswers::Installed()
{
    return TheAnswers().installed;
}

void ModalAnswers::Push(ModalAnswer answer)
{
    TheAnswers().queue.emplace_back(std::in_place_type<ModalAnswer>, std::move(answer));
}

void ModalAnswers::PushChoice(ChooserAnswer answer)
{
    TheAnswers().queue.emplace_back(std::in_place_type<ChooserAnswer>, std::move(answer));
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
    if (!TheAnswers().installed)
        return dialog.exec();
    // Unlike exec(), show() does not reset the result; a dialog its answer merely hides would
    // otherwise report an earlier run's code.
    dialog.setResult(QDialog::Rejected);
    dialog.show();
    if (const ModalAnswer answer = NextAnswer<ModalAnswer>()) {
        answer(dialog);
        if (dialog.isVisible())
            ++TheAnswers().unanswered;
    }
    // Also closes a window that got no answer, which NextAnswer has already counted.
    if (dialog.isVisible())
        dialog.reject();
    return dialog.result();
}

void ShowModalBox(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QMessageBox box(icon, title, shown, QMessageBox::Ok, owner);
    box.setObjectName(QStringLiteral("messageBox"));
    RunModal(box);
}

bool AskYesNo(QWidget* owner, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setObjectName(QStringLiteral("questionBox"));
    box.setDefaultButton(QMessageBox::No);
    RunModal(box);
    // With no button clicked, as when RunModal rejects the box, this compares unequal and counts
    // as No.
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

bool ChooseFolder(char* folder, const char* title, QWidget* owner)
{
    return TheAnswers().installed ? AnswerChooser(folder, title) : BrowseForFolder(folder, title, owner);
}

bool ChooseFile(char* chosen, const char* initialPath, QWidget* owner)
{
    return TheAnswers().installed ? AnswerChooser(chosen, initialPath) : ChooseSaveFile(chosen, initialPath, owner);
}

} // namespace ryx
