// The folder and save-file pickers as a user answers them, and the "next answer" queue that
// answers every modal window and chooser in the window tests.

#include "common/widgets/dialogs.h"
#include "common/widgets/modal.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace ryx;

namespace {

// Answers the next file dialog once it is shown, from inside its own event loop.
void AnswerNextDialog(std::function<void(QFileDialog*)> answer, int triesLeft = 500)
{
    // The pickers block in an event loop of their own, so this has to be called before the picker
    // opens; the timer then fires inside that loop. A check that finds no visible file dialog arms
    // the next one with one try less. From 500 down to 0 that makes 501 checks 10 ms apart, about
    // five seconds, after which nothing answers the dialog any more.
    QTimer::singleShot(10, [answer, triesLeft] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog != nullptr && dialog->isVisible())
            answer(dialog);
        else if (triesLeft > 0)
            AnswerNextDialog(answer, triesLeft - 1);
    });
}

} // namespace

// The first four tests drive a real QFileDialog through AnswerNextDialog. The others put answers
// into the ModalAnswers queue, which is shared static state, so each of them pairs Install with
// Uninstall.
class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    void browseForFolderReturnsTheFolderWithSlash();
    void browseForFolderCancelLeavesTheBuffer();
    void chooseSaveFileStartsAtTheInitialPath();
    void chooseSaveFileCancel();

    void nextAnswersAreTakenInOrder();
    void aWindowWithoutItsAnswerIsCancelledAndCounted_data();
    void aWindowWithoutItsAnswerIsCancelledAndCounted();
};

void TestDialogs::browseForFolderReturnsTheFolderWithSlash()
{
    QTemporaryDir dir;
    // The temporary folder may be reached through a symbolic link; the resolved path keeps the
    // later comparison independent of that.
    const QString target = QDir(dir.path()).canonicalPath();
    QString title;
    AnswerNextDialog([&](QFileDialog* dialog) {
        title = dialog->windowTitle();
        dialog->setDirectory(target);
        // QFileDialog makes accept() protected while QDialog has it public. The call is virtual,
        // so the cast still runs the file dialog's own version.
        static_cast<QDialog*>(dialog)->accept();
    });
    char folder[260] = "untouched";
    QVERIFY(BrowseForFolder(folder, nullptr, nullptr));
    // A null title yields this default text; the second run below shows that a given title
    // replaces it.
    QCOMPARE(title, QStringLiteral("Выберите каталог"));
    QCOMPARE(QString::fromUtf8(folder), target + QLatin1Char('/'));

    AnswerNextDialog([&](QFileDialog* dialog) {
        title = dialog->windowTitle();
        dialog->reject();
    });
    QVERIFY(!BrowseForFolder(folder, "Working folder", nullptr));
    QCOMPARE(title, QStringLiteral("Working folder"));
}

void TestDialogs::browseForFolderCancelLeavesTheBuffer()
{
    // Here the buffer still holds its first text, so a cancel that cleared it or wrote a partial
    // path would show up in the comparison.
    AnswerNextDialog([](QFileDialog* dialog) { dialog->reject(); });
    char folder[260] = "untouched";
    QVERIFY(!BrowseForFolder(folder, nullptr, nullptr));
    QCOMPARE(QByteArray(folder), QByteArray("untouched"));
}

void TestDialogs::chooseSaveFileStartsAtTheInitialPath()
{
    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).canonicalPath();
    QFile existing(folder + QStringLiteral("/module.bin"));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();

    QString shownFolder;
    QString presetName;
    AnswerNextDialog([&](QFileDialog* dialog) {
        shownFolder = dialog->directory().canonicalPath();
        // This is the object name of the name field inside Qt's own file dialog. If the field is
        // not found, presetName stays empty and the comparison below fails.
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            presetName = name->text();
        static_cast<QDialog*>(dialog)->accept();
    });
    char chosen[260] = "untouched";
    const QByteArray initial = QFile::encodeName(folder + QStringLiteral("/module.bin"));
    // An existing file is taken without a question: the field only names it.
    QVERIFY(ChooseSaveFile(chosen, initial.constData(), nullptr));
    QCOMPARE(shownFolder, folder);
    QCOMPARE(presetName, QStringLiteral("module.bin"));
    QCOMPARE(QByteArray(chosen), initial);
}

void TestDialogs::chooseSaveFileCancel()
{
    AnswerNextDialog([](QFileDialog* dialog) { dialog->reject(); });
    char chosen[260] = "untouched";
    QVERIFY(!ChooseSaveFile(chosen, "/tmp/x.bin", nullptr));
    QCOMPARE(QByteArray(chosen), QByteArray("untouched"));
}

// Queues a dialog answer, a chooser answer and a message box answer, then opens the three windows
// in that same order. Each answer leaves a trace that proves which window received it.
void TestDialogs::nextAnswersAreTakenInOrder()
{
    ModalAnswers::Install();
    QDialog dialog;
    ModalAnswers::Push([](QDialog& shown) {
        // A failing QVERIFY returns from the lambda only: the failure is recorded, the window is
        // left without an accept, and the test function itself goes on.
        QVERIFY(shown.isVisible());
        shown.accept();
    });
    QString asked;
    ModalAnswers::PushChoice([&](const QString& question) {
        asked = question;
        return QStringLiteral("/srv/Work/");
    });
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Title, text and icon are copied out while the box is on screen, because the box is out of
    // reach once ShowModalBox has returned. The captured locals outlive the call, as the answer is
    // used up before this function ends.
    ModalAnswers::Push([&](QDialog& shown) {
        auto* box = qobject_cast<QMessageBox*>(&shown);
        QVERIFY(box != nullptr);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        box->button(QMessageBox::Ok)->click();
    });
    // Both kinds of answer count in one total: two from Push and one from PushChoice.
    QCOMPARE(ModalAnswers::Pending(), 3);

    QCOMPARE(RunModal(dialog), int(QDialog::Accepted));
    char folder[260] = "untouched";
    QVERIFY(ChooseFolder(folder, "Choose output folder", nullptr));
    QCOMPARE(asked, QStringLiteral("Choose output folder"));
    QCOMPARE(QByteArray(folder), QByteArray("/srv/Work/"));
    // The text goes in with a Windows line break and is expected in the box with a plain newline.
    ShowModalBox(nullptr, QMessageBox::Warning, QStringLiteral("RyxServer"), QStringLiteral("first\r\nsecond"));
    QCOMPARE(title, QStringLiteral("RyxServer"));
    QCOMPARE(text, QStringLiteral("first\nsecond"));
    QCOMPARE(icon, QMessageBox::Warning);

    QCOMPARE(ModalAnswers::Pending(), 0);
    QCOMPARE(ModalAnswers::Unanswered(), 0);
    ModalAnswers::Uninstall();
    QVERIFY(!ModalAnswers::Installed());
}

void TestDialogs::aWindowWithoutItsAnswerIsCancelledAndCounted_data()
{
    QTest::addColumn<QString>("queued"); // "", "dialog", "chooser", "leaves it open"
    QTest::addColumn<bool>("chooserComes");

    QTest::newRow("a dialog with no answer left") << "" << false;
    QTest::newRow("a dialog where a chooser answer waits") << "chooser" << false;
    QTest::newRow("a dialog its answer leaves open") << "leaves it open" << false;
    QTest::newRow("a chooser with no answer left") << "" << true;
    QTest::newRow("a chooser where a dialog answer waits") << "dialog" << true;
}

void TestDialogs::aWindowWithoutItsAnswerIsCancelledAndCounted()
{
    QFETCH(QString, queued);
    QFETCH(bool, chooserComes);
    ModalAnswers::Install();
    if (queued == QLatin1String("dialog"))
        ModalAnswers::Push([](QDialog& shown) { shown.accept(); });
    else if (queued == QLatin1String("chooser"))
        ModalAnswers::PushChoice([](const QString&) { return QStringLiteral("/srv/"); });
    else if (queued == QLatin1String("leaves it open"))
        ModalAnswers::Push([](QDialog&) {});

    // A chooser has to fail and leave its buffer alone, a dialog has to come back rejected and
    // hidden. Either way the call must return by itself, since no user is there to close the
    // window.
    if (chooserComes) {
        char chosen[260] = "untouched";
        QVERIFY(!ChooseFile(chosen, "/srv/app", nullptr));
        QCOMPARE(QByteArray(chosen), QByteArray("untouched"));
    } else {
        QDialog dialog;
        QCOMPARE(RunModal(dialog), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
    }
    // The wrong answer is used up with the window: the next one does not inherit it.
    QCOMPARE(ModalAnswers::Pending(), 0);
    // The row whose answer leaves the dialog open counts as unanswered too, although its answer
    // was taken from the queue.
    QCOMPARE(ModalAnswers::Unanswered(), 1);
    // Uninstall also sets the count back, so the next data row starts from zero.
    ModalAnswers::Uninstall();
    QCOMPARE(ModalAnswers::Unanswered(), 0);
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
