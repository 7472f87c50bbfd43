#pragma once
// The server window tests' fixture: the live configuration (its own, or a main window's
// runtime's) on a settings file in a temporary folder, the registry stand-in beside it, and the
// "next answer" seams of the boxes, dialogs and choosers answered by the test.

#include "common/settings/settingsstore.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"
#include "server/config/serverconfig.h"
#include "server/net/testsupport.h"
#include "support/files.h"
#include "server/ui/modal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <deque>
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
        SetMessageBoxAnswer([this](const QString& text) {
            // Boxes are shown on the interface thread only.
            if (QThread::currentThread() != qApp->thread())
                boxesOffThread << text;
            boxes << text;
        });
        SetChooserAnswer([this](const QString& asked) {
            chooserAsked << asked;
            return chooserAnswers.empty() ? QString() : Pop(chooserAnswers);
        });
    }
    ~GuiFixture()
    {
        s_current = nullptr;
        ryx::SetMessageBoxAnswer({});
        ryx::SetChooserAnswer({});
        ryx::SetDialogRunner({});
    }
    Q_DISABLE_COPY(GuiFixture)

    // The configuration the test edits from now on, on the fixture's settings file.
    void Use(ryx::ServerConfig& config)
    {
        live = &config;
        std::lock_guard lock(config.Lock());
        config.SetIniPath(iniPath);
    }
    static GuiFixture* Current() { return s_current; }

    static QString Pop(std::deque<QString>& queue)
    {
        QString front = queue.front();
        queue.pop_front();
        return front;
    }

    QTemporaryDir dir;
    QString iniPath;
    ryx::ServerConfig ownConfig;
    ryx::ServerConfig* live = nullptr;
    QStringList boxes;
    QStringList boxesOffThread;
    QStringList chooserAsked;
    std::deque<QString> chooserAnswers;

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
