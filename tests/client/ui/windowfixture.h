#pragma once
// Fixtures of the window tests: the real main window over a configuration in a fresh temporary
// program folder, bound as the front end (its event list the event log's sink, the operator
// notices its boxes), and the modal windows answered
// through the "next answer" seam, with every box that was answered recorded.

#include "client/clienttestsupport.h"
#include "client/core/clientconfig.h"
#include "client/core/clientstartup.h"
#include "client/core/clientversion.h"
#include "client/ui/eventlistview.h"
#include "client/ui/mainframe.h"
#include "client/ui/modal.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace ryx::test {

struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon;
};

// Presses a button of `dialog`'s button box.
inline void Press(QWidget& dialog, QDialogButtonBox::StandardButton which)
{
    dialog.findChild<QDialogButtonBox*>()->button(which)->click();
}

// Replaces the text of `edit` by typing, as a user does.
inline void Type(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

class WindowFixture
{
protected:
    QString Folder() const { return m_dir->path() + "/"; }

    void SetUpWindow()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_config = TestConfig(Folder());
        m_version = ClientVersion();
        m_boxes.clear();
        ModalAnswers::Install();
        m_frame = std::make_unique<client::CMainFrame>(m_config, m_version);
        m_frontEnd = std::make_unique<ClientFrontEnd>(m_config, *m_frame, *m_frame->View());
        m_frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
    }

    void TearDownWindow()
    {
        m_frontEnd.reset();
        m_frame.reset();
        const int unanswered = ModalAnswers::Unanswered();
        ModalAnswers::Uninstall();
        QCOMPARE(unanswered, 0);
    }

    QAction* Action(const char* name) const { return m_frame->findChild<QAction*>(QString::fromLatin1(name)); }
    QStringList Events() const { return m_frame->View()->EventTexts(); }

    // The next message box is recorded and answered with `button`.
    void AnswerBox(QMessageBox::StandardButton button = QMessageBox::Ok)
    {
        ModalAnswers::Push([this, button](QDialog& dialog) {
            auto* box = qobject_cast<QMessageBox*>(&dialog);
            if (box == nullptr || box->button(button) == nullptr)
                return; // left open: counted as unanswered
            m_boxes.append({box->windowTitle(), box->text(), box->icon()});
            box->button(button)->click();
        });
    }

    // The next modal window is a `T`, handed to `answer` (which ends it).
    template <typename T, typename F> void AnswerDialog(F answer)
    {
        ModalAnswers::Push([answer](QDialog& dialog) {
            if (T* typed = qobject_cast<T*>(&dialog))
                answer(*typed);
        });
    }

    QStringList BoxTexts() const
    {
        QStringList texts;
        for (const SeenBox& box : m_boxes)
            texts << box.text;
        return texts;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    ClientConfig m_config;
    ClientVersion m_version;
    std::unique_ptr<client::CMainFrame> m_frame;
    std::unique_ptr<ClientFrontEnd> m_frontEnd;
    QList<SeenBox> m_boxes;
};

} // namespace ryx::test
