#pragma once
// The server window tests' fixture: the live configuration (its own, or a main window's
// runtime's) on a settings file in a temporary folder, the registry stand-in beside it, and the
// boxes, dialogs and choosers answered by the test through the "next answer" queue: every box
// and chooser a test expects it answers beforehand, and one it did not expect fails it.

#include "common/settings/settingsstore.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"
#include "server/config/serverconfig.h"
#include "server/net/testsupport.h"
#include "server/ui/modal.h"
#include "support/files.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <mutex>

inline ryx::ProjectInfo MakeProject(int id, const char* name)
{
    ryx::ProjectInfo p;
    p.Id = id;
    CopyText(p.Name, name);
    return p;
}

inline ryx::UserInfo MakeUser(int id, const char* login, const QByteArray& password)
{
    ryx::UserInfo u;
    u.Id = id;
    CopyText(u.Login, login);
    u.Password = password;
    return u;
}

class GuiFixture
{
public:
    GuiFixture()
    {
        using namespace ryx;
        iniPath = dir.filePath(QStringLiteral("RyxServer.ini"));
        SettingsStore::SetRegistryFile(dir.filePath(QStringLiteral("registry.ini")));
        Use(ownConfig);
        s_current = this;
        ModalAnswers::Install();
    }
    ~GuiFixture()
    {
        s_current = nullptr;
        const int unanswered = ryx::ModalAnswers::Unanswered();
        const int pending = ryx::ModalAnswers::Pending();
        ryx::ModalAnswers::Uninstall();
        QVERIFY2(unanswered == 0,
                 qPrintable(QStringLiteral("%1 box(es) or chooser(s) nobody expected").arg(unanswered)));
        QVERIFY2(pending == 0, qPrintable(QStringLiteral("%1 expected box(es) or chooser(s) never came").arg(pending)));
    }
    Q_DISABLE_COPY(GuiFixture)

    // The next `count` modal windows are message boxes: their texts (as shown) are recorded in
    // `boxes`, their icons in `boxIcons`, and each is closed with OK.
    void ExpectBoxes(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            ryx::ModalAnswers::Push([this](QDialog& dialog) {
                auto* box = qobject_cast<QMessageBox*>(&dialog);
                if (box == nullptr)
                    return; // left open: counted as unanswered
                // Boxes are shown on the interface thread only.
                if (QThread::currentThread() != qApp->thread())
                    boxesOffThread << box->text();
                boxes << box->text();
                boxIcons << box->icon();
                box->button(QMessageBox::Ok)->click();
            });
    }
    // The next chooser gets `path` (empty: Cancel); what it was asked goes to `chooserAsked`.
    void AnswerChooser(const QString& path)
    {
        ryx::ModalAnswers::PushChoice([this, path](const QString& asked) {
            chooserAsked << asked;
            return path;
        });
    }

    // The configuration the test edits from now on, on the fixture's settings file.
    void Use(ryx::ServerConfig& config)
    {
        live = &config;
        std::lock_guard lock(config.Lock());
        config.SetIniPath(iniPath);
    }
    static GuiFixture* Current() { return s_current; }

    QTemporaryDir dir;
    QString iniPath;
    ryx::ServerConfig ownConfig;
    ryx::ServerConfig* live = nullptr;
    QStringList boxes;
    QList<QMessageBox::Icon> boxIcons;
    QStringList boxesOffThread;
    QStringList chooserAsked;

private:
    static inline GuiFixture* s_current = nullptr;
};

// The configuration of the current fixture.
inline ryx::ServerConfig& Config()
{
    return *GuiFixture::Current()->live;
}

template <class T> T* Child(QObject* parent, const char* name)
{
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr)
        qWarning("no child %s", name);
    return child;
}

inline void Click(QObject* parent, const char* name)
{
    if (auto* button = Child<QAbstractButton>(parent, name))
        button->click();
}
