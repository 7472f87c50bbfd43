#include "common/widgets/dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace ryx;

namespace {

// Answers the next file dialog once it is shown, from inside its own event loop.
void AnswerNextDialog(std::function<void(QFileDialog*)> answer, int triesLeft = 500)
{
    QTimer::singleShot(10, [answer, triesLeft] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog != nullptr && dialog->isVisible())
            answer(dialog);
        else if (triesLeft > 0)
            AnswerNextDialog(answer, triesLeft - 1);
    });
}

} // namespace

class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    void browseForFolderReturnsTheFolderWithSlash();
    void browseForFolderCancelLeavesTheBuffer();
    void chooseSaveFileStartsAtTheInitialPath();
    void chooseSaveFileCancel();
};

void TestDialogs::browseForFolderReturnsTheFolderWithSlash()
{
    QTemporaryDir dir;
    const QString target = QDir(dir.path()).canonicalPath();
    QString title;
    AnswerNextDialog([&](QFileDialog* dialog) {
        title = dialog->windowTitle();
        dialog->setDirectory(target);
        static_cast<QDialog*>(dialog)->accept();
    });
    char folder[260] = "untouched";
    QVERIFY(BrowseForFolder(folder, nullptr, nullptr));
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

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
