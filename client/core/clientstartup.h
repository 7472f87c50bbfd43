#pragma once
// The start-up every client front end shares: the version record, the settings file and the
// command line; then, for the life of the front end, the event list and the operator notices
// bound to it. Console mode and the windows both start this way.

#include "common/util/notice.h"

#include <QObject>
#include <QStringList>

namespace ryx {

struct ClientConfig;
struct ClientVersion;
class ClientUi;
class EventSink;

// What the client knows once it has started: the process-wide configuration and version.
class ClientStartup
{
public:
    // Reads the running program's version record (a program without one keeps 1.0.0.10).
    ClientStartup();

    // The paths beside the program, RyxClient.ini, then the command-line `words` over it
    // (-A, -u, -p, -sa, -sp, a project; the caller keeps them to MaxCommandWords).
    void LoadConfig(const QStringList& words);
    // Before LoadConfig: RyxClient.ini and the log file live in `folder` (--dir).
    void UseFolder(const QString& folder) { m_folder = folder; }
    // The folder every ClientStartup made afterwards uses, for a program that takes --dir before
    // it knows which front end runs.
    static void SetDefaultFolder(const QString& folder);

    ClientConfig& Config() const { return m_config; }
    const ClientVersion& Version() const { return m_version; }

private:
    ClientConfig& m_config;
    ClientVersion& m_version;
    QString m_folder;
};

// Takes "--dir FOLDER" (or "--dir=FOLDER") out of a front end's arguments (those after the
// program's name) and gives FOLDER made absolute, or an empty text when it is not there. A
// missing value or a FOLDER that is no folder gives false with `error` in words.
bool TakeFolderOption(QStringList& args, QString* folder, QString* error);

// Binds a front end for its lifetime; made and ended on the interface thread. Event lines go to
// `sink`, and to the log file in the program folder while WriteLog is set; operator notices go
// to ui.ShowNotice on the interface thread (queued when raised on another thread, so a
// connection thread never waits for the operator). The end unbinds both and closes the log file.
class ClientFrontEnd final : public OperatorNotice
{
    Q_DISABLE_COPY(ClientFrontEnd)
public:
    ClientFrontEnd(const ClientConfig& config, ClientUi& ui, EventSink& sink);
    ~ClientFrontEnd() override;

    void ShowNotice(const QString& text, bool wait) override;

private:
    ClientUi& m_ui;
    QObject m_context; // lives on the interface thread; notices still queued die with it
};

} // namespace ryx
