/*
 * Fills the process-wide configuration and version record, then routes event lines and operator
 * notices to one front end until it ends. The default folder is copied when a ClientStartup is
 * made, so setting it later changes nothing for that object. ClientFrontEnd holds or captures
 * references, so the configuration, the ui and the sink must outlive it.
 */
#include "client/core/clientstartup.h"

#include "client/core/clientconfig.h"
#include "client/core/clientui.h"
#include "client/core/clientversion.h"
#include "client/core/commandline.h"
#include "common/util/eventlog.h"

#include <QFileInfo>
#include <QThread>

namespace ryx {

namespace {
QString g_defaultFolder; // interface thread only
} // namespace

ClientStartup::ClientStartup() : m_config(TheClientConfig()), m_version(TheClientVersion()), m_folder(g_defaultFolder)
{
    ReadClientVersion(m_version);
}

void ClientStartup::SetDefaultFolder(const QString& folder)
{
    g_defaultFolder = folder;
}

void ClientStartup::LoadConfig(const QStringList& words)
{
    InitClientPaths(m_config, m_folder);
    LoadClientConfig(m_config);
    ParseClientCommandLine(m_config, JoinCommandLine(words).constData());
}

bool TakeFolderOption(QStringList& args, QString* folder, QString* error)
{
    folder->clear();
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString value;
        if (args[i] == QLatin1String("--dir")) {
            // A next word starting with "--" counts as a missing value; a folder named like that
            // needs the "--dir=" form.
            if (i + 1 >= args.size() || args[i + 1].startsWith(QLatin1String("--"))) {
                *error = QStringLiteral("--dir takes a folder");
                return false;
            }
            value = args.takeAt(i + 1);
        } else if (args[i].startsWith(QLatin1String("--dir="))) {
            value = args[i].mid(6);
        } else {
            continue;
        }
        // The value is already out, so this removes the option itself. Stepping back keeps the
        // next word from being skipped: at i = 0 it goes to -1, and the loop's ++i returns to 0.
        args.removeAt(i--);
        const QFileInfo info(value);
        if (value.isEmpty() || !info.isDir()) {
            *error = QStringLiteral("--dir %1 is not a folder").arg(value);
            return false;
        }
        *folder = info.absoluteFilePath(); // the last one given counts
    }
    return true;
}

ClientFrontEnd::ClientFrontEnd(const ClientConfig& config, ClientUi& ui, EventSink& sink) : m_ui(ui)
{
    EventLog& log = EventLog::Instance();
    log.SetProgramFolder(QString::fromUtf8(config.DataFolder[0] != '\0' ? config.DataFolder : config.ProgramFolder));
    // Captured by reference, so a later change of WriteLog counts from the next time the provider
    // is asked.
    log.SetWriteLogProvider([&config] { return config.WriteLog != 0; });
    log.SetSink(&sink);
    SetOperatorNotice(this);
}

ClientFrontEnd::~ClientFrontEnd()
{
    // Another front end may have registered since; its notices stay bound.
    if (GetOperatorNotice() == this)
        SetOperatorNotice(nullptr);
    EventLog& log = EventLog::Instance();
    log.SetSink(nullptr);
    // The provider reads the front end's configuration, which may end with it.
    log.SetWriteLogProvider(nullptr);
    log.CloseLogFile();
}

void ClientFrontEnd::ShowNotice(const QString& text, bool /*wait*/)
{
    if (QThread::currentThread() == m_context.thread()) {
        m_ui.ShowNotice(text);
        return;
    }
    // A connection thread may be the one the interface waits for at its end: it never blocks here.
    ClientUi* ui = &m_ui;
    // The text is captured by value, since the caller may have returned before the call runs.
    QMetaObject::invokeMethod(
        &m_context, [ui, text] { ui->ShowNotice(text); }, Qt::QueuedConnection);
}

} // namespace ryx
