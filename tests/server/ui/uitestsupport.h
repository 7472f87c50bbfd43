#pragma once
// The server window tests' fixture: the live configuration on a settings file in a temporary
// folder, the registry stand-in beside it, and the "next answer" seams of the boxes, dialogs
// and choosers answered by the test.

#include "common/settings/settingsstore.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"
#include "server/config/serverconfig.h"
#include "server/net/serverlock.h"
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

inline ryx::ServerConfig& Config()
{
    return ryx::ServerConfig::Instance();
}

class GuiFixture
{
public:
    GuiFixture()
    {
        using namespace ryx;
        iniPath = dir.filePath(QStringLiteral("RyxServer.ini"));
        SettingsStore::SetRegistryFile(dir.filePath(QStringLiteral("registry.ini")));
        {
            std::lock_guard lock(g_serverLock);
            ServerConfig& config = ServerConfig::Instance();
            config.Clear();
            config.ConfigModified = false;
            config.SetIniPath(iniPath);
        }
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
        ryx::SetMessageBoxAnswer({});
        ryx::SetChooserAnswer({});
        ryx::SetDialogRunner({});
    }
    Q_DISABLE_COPY(GuiFixture)

    static QString Pop(std::deque<QString>& queue)
    {
        QString front = queue.front();
        queue.pop_front();
        return front;
    }

    QTemporaryDir dir;
    QString iniPath;
    QStringList boxes;
    QStringList boxesOffThread;
    QStringList chooserAsked;
    std::deque<QString> chooserAnswers;
};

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
