/*
 * Lets the administrator edit the project list and try out a project's steps before the sheet is
 * accepted. List rows and the vector from Projects() share their order, so m_nSelected indexes
 * both. Selecting a row loads that record into members and controls; nothing goes back to a record
 * until OnAdd() or OnUpdate(), which write to the sheet's working copy. The Get and Run buttons
 * read the form as it stands and go through RunJob(), which works on a second thread with the
 * inputs disabled and reports back on the interface thread.
 */
#include "server/ui/pageprojects.h"

#include "common/settings/settingsstore.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"
#include "server/config/serverkeys.h"
#include "server/pipeline/sourcefetch.h"
#include "server/ui/icons.h"
#include "server/ui/modal.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <cstring>

namespace ryx {

namespace {

constexpr int kMaxDatabases = 1024;

QString RowText(const ProjectInfo& p)
{
    // Id 7 with the name Core gives "7: Core". The name is put in last, so a percent sign followed
    // by a digit in it is not taken for a placeholder.
    return QStringLiteral("%1: %2").arg(p.Id).arg(QString::fromUtf8(p.Name));
}

QLabel* FormLabel(QWidget* parent, const char* text)
{
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    // A label guesses the format by default; plain text keeps the angle brackets of the post-build
    // placeholder, and command output shown in the result line, from being read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The keys the form has a control of its own for, or that a build sets.
bool HasOwnControl(const char* name)
{
    // The constructor makes a generic field for each project key not named here. A key that gets
    // its own control must be added, or the form shows it twice; Id and the LastBuild keys are
    // listed to keep them out of the form's inputs.
    for (const char* own : {"Id", "Name", "VssName", "CompileCmd", "CompileDir", "Compiled", "OutPath", "VssDb",
                            "PostProcessCmd", "LastBuildTime", "LastBuildUser", "GitUrl", "GitRef", "GitClean"})
        if (std::strcmp(name, own) == 0)
            return true;
    return false;
}

} // namespace

CRyxCfgPageProjects::CRyxCfgPageProjects(CRyxConfigSheet* sheet)
    : CRyxCfgListPage(sheet, QStringLiteral("Projects"), "listProjects")
{
    setObjectName(QStringLiteral("pageProjects"));
    QGroupBox* outer = Outer();
    m_listProjects = List();

    m_pProjectBox = new QGroupBox(QStringLiteral("Project"), outer);
    m_pProjectBox->setObjectName(QStringLiteral("groupProject"));
    QWidget* box = m_pProjectBox;
    m_pName = PageEdit(box, "editName", ServerKeyMaxLength("Projects", "Name"));
    m_comboVssDb = new QComboBox(box);
    m_comboVssDb->setObjectName(QStringLiteral("comboVssDb"));
    m_pVssName = PageEdit(box, "editVssName", MaxVssName);
    auto* get = PageButton(box, "btnGet", QStringLiteral("Get"), RunIcon());
    m_pGitUrl = PageEdit(box, "editGitUrl", ServerKeyMaxLength("Projects", "GitUrl"));
    m_pGitRef = PageEdit(box, "editGitRef", ServerKeyMaxLength("Projects", "GitRef"));
    m_pGitClean = new QCheckBox(QStringLiteral("Clean untracked files before building"), box);
    m_pGitClean->setObjectName(QStringLiteral("checkGitClean"));
    m_pOutPath = PageEdit(box, "editOutPath", MaxCommand);
    auto* chooseOut = PageButton(box, "btnChooseOutPath", QStringLiteral("..."), FolderIcon());
    m_pCompileCmd = PageEdit(box, "editCompileCmd", MaxCommand);
    auto* runCompile = PageButton(box, "btnRunCompile", QStringLiteral("Run"), RunIcon());
    // No limit of its own: the record holds 259 characters and longer text is cut when stored.
    m_pCompileDir = PageEdit(box, "editCompileDir", 0);
    auto* chooseDir = PageButton(box, "btnChooseCompileDir", QStringLiteral("..."), FolderIcon());
    m_pCompiled = PageEdit(box, "editCompiled", MaxCommand);
    auto* chooseCompiled = PageButton(box, "btnChooseCompiled", QStringLiteral("..."), FolderIcon());
    m_pPostProcessCmd = PageEdit(box, "editPostProcessCmd", MaxCommand);
    auto* runPost = PageButton(box, "btnRunPostProcess", QStringLiteral("Run"), RunIcon());
    m_pGetResult = FormLabel(box, "");
    m_pGetResult->setObjectName(QStringLiteral("labelGetResult"));
    m_pGetResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // One line whatever the text, so the sheet keeps its size; the whole text is its tooltip.
    m_pGetResult->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_pGetResult->setMinimumHeight(m_pGetResult->fontMetrics().height());

    auto* form = new QGridLayout(box);
    form->setVerticalSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    nameRow->addWidget(FormLabel(box, "Name"));
    nameRow->addWidget(m_pName, 1);
    nameRow->addSpacing(8);
    nameRow->addWidget(FormLabel(box, "VSS database"));
    nameRow->addWidget(m_comboVssDb, 1);
    form->addLayout(nameRow, 0, 0, 1, 2);
    int row = 1;
    // Puts the label on one row across both columns and the edit with its optional button on the
    // next. The first call, with row at 1, uses rows 1 and 2 and leaves row at 3.
    auto addField = [&](const char* label, QLineEdit* edit, QPushButton* button) {
        form->addWidget(FormLabel(box, label), row++, 0, 1, 2);
        form->addWidget(edit, row, 0);
        if (button != nullptr)
            form->addWidget(button, row, 1);
        ++row;
    };
    addField("Project Path/name in VSS Database (w/o starting '$/')", m_pVssName, get);
    addField("Git repository URL", m_pGitUrl, nullptr);
    addField("Git ref (branch, tag or commit; empty: default branch)", m_pGitRef, nullptr);
    form->addWidget(m_pGitClean, row++, 0, 1, 2);
    auto* keyRow = new QHBoxLayout;
    keyRow->setSpacing(6);
    // The address of the key is kept in m_keyFields for OnSelect() and FormIntoProject(), so the
    // table behind ProjectKeys() has to outlive the page.
    for (const BoundKey<ProjectInfo>& key : ProjectKeys()) {
        if (HasOwnControl(key.info.name))
            continue;
        auto field = std::make_unique<CKeyField>(key.info, box);
        if (field->Label() != nullptr)
            keyRow->addWidget(field->Label());
        keyRow->addWidget(field->Control());
        keyRow->addSpacing(8);
        m_keyFields.emplace_back(&key, std::move(field));
    }
    keyRow->addStretch(1);
    form->addLayout(keyRow, row++, 0, 1, 2);
    addField("Folder for source files", m_pOutPath, chooseOut);
    addField("Compile Command", m_pCompileCmd, runCompile);
    addField("Compile start Folder", m_pCompileDir, chooseDir);
    addField("Compiled module Full filename (D:\\Path\\file.ext)", m_pCompiled, chooseCompiled);
    addField("Post Build cmd, <<FILE>> for Compiled Exe full filename", m_pPostProcessCmd, runPost);
    form->addWidget(m_pGetResult, row++, 0, 1, 2);
    form->setColumnStretch(0, 1);
    form->setRowStretch(row, 1);

    auto* formColumn = new QVBoxLayout;
    formColumn->addWidget(m_pProjectBox);
    LayOut(formColumn);

    connect(get, &QPushButton::clicked, this, &CRyxCfgPageProjects::OnGet);
    connect(runCompile, &QPushButton::clicked, this, &CRyxCfgPageProjects::OnRunCompile);
    connect(runPost, &QPushButton::clicked, this, &CRyxCfgPageProjects::OnRunPostProcess);
    connect(chooseOut, &QPushButton::clicked, this, [this] { OnChooseFolder(m_pOutPath, "Choose output folder"); });
    connect(chooseDir, &QPushButton::clicked, this, [this] { OnChooseFolder(m_pCompileDir, "Choose start folder"); });
    connect(chooseCompiled, &QPushButton::clicked, this, &CRyxCfgPageProjects::OnChooseCompiled);
}

void CRyxCfgPageProjects::TakeWorkingCopy()
{
    QStringList rows;
    for (const ProjectInfo& p : Projects())
        rows << RowText(p);
    FillRows(rows);
    FillDatabases();
    UpdateData(false);
}

CRyxCfgPageProjects::~CRyxCfgPageProjects()
{
    // The override cursor belongs to the whole application. When the page goes during a job, the
    // finished handler tied to it no longer runs, so the cursor has to be restored here.
    if (m_bBusy)
        QApplication::restoreOverrideCursor();
}

std::vector<ProjectInfo>& CRyxCfgPageProjects::Projects() const
{
    return Edits().OpenProjects();
}

// Entries are appended without clearing, so this is to run once per page. The first entry shows
// the default database's name but carries empty data, which is what gets stored and passed on for
// the default.
void CRyxCfgPageProjects::FillDatabases()
{
    m_comboVssDb->addItem(QString::fromLatin1(DefaultDb), QString());
    SettingsStore registry(HKEY_LOCAL_MACHINE, 0, "Microsoft\\SourceSafe\\Databases", KEY_READ);
    for (int i = 0; i < kMaxDatabases; ++i) {
        char name[64] = {};
        char data[260] = {};
        unsigned long length = sizeof data;
        if (registry.EnumValue(i, name, data, &length) == 0) // 1 for a value, 0 at the end
            break;
        m_comboVssDb->addItem(QString::fromUtf8(name), QString::fromUtf8(name));
    }
    m_comboVssDb->setCurrentIndex(0);
}

// Moves text only between the edits and the members; records are touched later by
// FormIntoProject(). The database choice and the generic key fields have no member here and are
// read straight from their controls. Nothing is checked, so the result is true both ways.
bool CRyxCfgPageProjects::UpdateData(bool save)
{
    struct Field
    {
        QString* member;
        QLineEdit* edit;
    };
    const Field fields[] = {{&m_strName, m_pName},
                            {&m_strCompileCmd, m_pCompileCmd},
                            {&m_strCompiled, m_pCompiled},
                            {&m_strOutPath, m_pOutPath},
                            {&m_strPostProcessCmd, m_pPostProcessCmd},
                            {&m_strVssName, m_pVssName},
                            {&m_strCompileDir, m_pCompileDir},
                            {&m_strGitUrl, m_pGitUrl},
                            {&m_strGitRef, m_pGitRef}};
    for (const Field& f : fields) {
        if (save)
            *f.member = f.edit->text();
        else
            f.edit->setText(*f.member);
    }
    if (save)
        m_bGitClean = m_pGitClean->isChecked();
    else
        m_pGitClean->setChecked(m_bGitClean);
    return true;
}

QString CRyxCfgPageProjects::SelectedDb() const
{
    return m_comboVssDb->currentData().toString();
}

void CRyxCfgPageProjects::OnSelect(int row)
{
    std::vector<ProjectInfo>& projects = Projects();
    if (row < 0 || size_t(row) >= projects.size())
        return;
    m_nSelected = row;
    const ProjectInfo& p = projects[size_t(row)];
    m_strCompileCmd = QString::fromUtf8(p.CompileCmd);
    m_strCompileDir = QString::fromUtf8(p.CompileDir);
    m_strCompiled = QString::fromUtf8(p.Compiled);
    m_strOutPath = QString::fromUtf8(p.OutPath);
    m_strPostProcessCmd = QString::fromUtf8(p.PostProcessCmd);
    m_strName = QString::fromUtf8(p.Name);
    m_strVssName = QString::fromUtf8(p.VssName);
    m_strGitUrl = QString::fromUtf8(p.GitUrl);
    m_strGitRef = QString::fromUtf8(p.GitRef);
    m_bGitClean = p.GitClean != 0;
    for (const auto& [key, field] : m_keyFields)
        field->Show(*key, p);
    // The fixed-string match ignores case. A database that is not in the list, like an empty name,
    // ends at entry 0, the default.
    const int db = m_comboVssDb->findData(QString::fromUtf8(p.VssDb), Qt::UserRole, Qt::MatchFixedString);
    m_comboVssDb->setCurrentIndex(db >= 0 ? db : 0);
    if (p.LastBuildTime[0] != '\0') {
        QByteArray who;
        {
            // The user's name is looked up in the live configuration, so its lock is needed; the
            // block ends before the title is built, to hold it briefly.
            ServerConfig& live = Sheet()->Live();
            std::lock_guard lock(live.Lock());
            who = live.GetUserFullName(p.LastBuildUser);
        }
        m_pProjectBox->setTitle(QStringLiteral("Id: %1, last build: %2 by %3")
                                    .arg(p.Id)
                                    .arg(QString::fromUtf8(p.LastBuildTime), QString::fromUtf8(who)));
    } else {
        m_pProjectBox->setTitle(QStringLiteral("Id: %1").arg(p.Id));
    }
    UpdateData(false);
}

// Needs UpdateData(true) first, as it reads the members. Name and VssDb are left to the callers:
// OnAdd() insists on a name, while OnUpdate() keeps the old one when the field is empty. Build
// time and user stay as they are in the record.
void CRyxCfgPageProjects::FormIntoProject(ProjectInfo& p) const
{
    StoreText(p.CompileCmd, m_strCompileCmd);
    StoreText(p.CompileDir, m_strCompileDir);
    StoreText(p.Compiled, m_strCompiled);
    StoreText(p.OutPath, m_strOutPath);
    StoreText(p.PostProcessCmd, m_strPostProcessCmd);
    StoreText(p.VssName, m_strVssName);
    StoreText(p.GitUrl, m_strGitUrl);
    StoreText(p.GitRef, m_strGitRef);
    p.GitClean = m_bGitClean ? 1 : 0;
    for (const auto& [key, field] : m_keyFields)
        field->Store(*key, p);
}

void CRyxCfgPageProjects::OnAdd()
{
    UpdateData(true);
    if (m_strName.isEmpty()) {
        ShowMessageBox(this, QStringLiteral("Empty project name !"));
        return;
    }
    ProjectInfo p;
    FormIntoProject(p);
    StoreText(p.Name, m_strName);
    StoreText(p.VssDb, SelectedDb());
    // Zero is taken as nothing added; the list then gets no row, which keeps rows and records in
    // step.
    if (Edits().AddProject(p) == 0)
        return;
    AppendRow(RowText(Projects().back()));
    m_bProjectsChanged = 1;
    // The form now shows the new project: an Update after the Add must change it, not the one
    // selected before.
    SelectRow(int(Projects().size()) - 1);
}

void CRyxCfgPageProjects::OnUpdate()
{
    std::vector<ProjectInfo>& projects = Projects();
    if (m_nSelected < 0 || size_t(m_nSelected) >= projects.size())
        return;
    UpdateData(true);
    ProjectInfo& p = projects[size_t(m_nSelected)];
    FormIntoProject(p);
    // Emptying the name field does not erase the name: the record and its row keep the old one
    // while the other fields are still stored.
    if (!m_strName.isEmpty()) {
        StoreText(p.Name, m_strName);
        m_listProjects->item(m_nSelected)->setText(RowText(p));
    }
    if (m_comboVssDb->currentIndex() >= 0)
        StoreText(p.VssDb, SelectedDb());
    m_bProjectsChanged = 1;
}

void CRyxCfgPageProjects::OnDelete()
{
    if (m_nSelected < 0 || size_t(m_nSelected) >= Projects().size())
        return;
    // Record and row go together, otherwise each later row would point at the wrong project.
    Edits().DeleteProject(size_t(m_nSelected));
    RemoveRow(m_nSelected);
    m_bProjectsChanged = 1;
    // With -1, OnUpdate() and OnDelete() do nothing until a row is selected again.
    m_nSelected = -1;
    m_pProjectBox->setTitle(QStringLiteral("Project"));
}

void CRyxCfgPageProjects::OnGet()
{
    UpdateData(true);
    // A git address takes precedence: with both sources filled in, the SourceSafe name is not
    // used.
    if (!m_strGitUrl.isEmpty()) {
        OnGetFromGit();
        return;
    }
    if (m_strVssName.isEmpty() || m_strOutPath.isEmpty())
        return;
    // Taken before the thread starts, since the work must not read members or controls.
    const QByteArray vssName = m_strVssName.toUtf8(), folder = m_strOutPath.toUtf8(), dbName = SelectedDb().toUtf8();
    // The live configuration (the SourceSafe account) outlives the sheet: the runtime owns it.
    const ServerConfig* live = &Sheet()->Live();
    ShowGetResult(QStringLiteral("Getting sources of $/%1 ...").arg(m_strVssName));
    RunJob(
        [live, vssName, folder, dbName] {
            // Tells two kinds of failure apart: with a command started, its end and last non-blank
            // output line explain it; without one, the cause is looked for below in the SourceSafe
            // path and then the folder.
            bool started = false;
            QByteArray lastLine;
            FetchOutput output;
            output.onCommand = [&started](const QByteArray&) { started = true; };
            output.onLine = [&lastLine](const QByteArray& line) {
                if (!line.trimmed().isEmpty())
                    lastLine = line.trimmed();
            };
            const int result = FetchSources(*live, vssName.constData(), folder.constData(),
                                            dbName.isEmpty() ? nullptr : dbName.constData(), &output);
            if (result == 0)
                return QStringLiteral("Sources of $/%1 fetched into %2")
                    .arg(QString::fromUtf8(vssName), QString::fromUtf8(folder));
            char vssFolder[260] = {};
            QString why;
            if (started) {
                why = QString::fromUtf8(output.end.Text());
                if (!lastLine.isEmpty())
                    why += QStringLiteral(": ") + QString::fromUtf8(lastLine);
            } else if (GetSourceSafePath(vssFolder, sizeof vssFolder) == 0)
                why = QStringLiteral("VSS not installed on this computer");
            else
                why = QStringLiteral("cannot create folder %1").arg(QString::fromUtf8(folder));
            return QStringLiteral("Getting sources from VSS failed: %1").arg(why);
        },
        [this](const QString& text) { ShowGetResult(text); });
}

// The same fetch a build of this project makes when it has a git source: the form's values, not
// the saved ones, so the administrator can try them before OK.
void CRyxCfgPageProjects::OnGetFromGit()
{
    if (m_strOutPath.isEmpty())
        return;
    // A separate record filled from the form, so neither the working copy nor the live settings
    // change. It is shared because the work is stored in a copyable function and runs after this
    // method has returned.
    auto project = std::make_shared<ProjectInfo>();
    CopyCut(project->Name, m_strName.toUtf8().constData(), sizeof project->Name);
    CopyCut(project->OutPath, m_strOutPath.toUtf8().constData(), sizeof project->OutPath);
    CopyCut(project->GitUrl, m_strGitUrl.toUtf8().constData(), sizeof project->GitUrl);
    CopyCut(project->GitRef, m_strGitRef.toUtf8().constData(), sizeof project->GitRef);
    project->GitClean = m_bGitClean ? 1 : 0;
    const ServerConfig* live = &Sheet()->Live();
    auto failed = std::make_shared<bool>(false);
    ShowGetResult(QStringLiteral("Getting sources from %1 ...").arg(m_strGitUrl));
    RunJob(
        [live, project, failed] {
            FetchOutput output;
            const int result = FetchProjectSources(*live, *project, &output);
            *failed = result != 0;
            if (result == 0)
                return QStringLiteral("Sources at %1 (%2)")
                    .arg(QString::fromUtf8(output.commit), QString::fromUtf8(output.subject));
            const QString why = output.failure.isEmpty() ? QStringLiteral("exit code %1").arg(result)
                                                         : QString::fromUtf8(output.failure);
            return QStringLiteral("Getting sources from git failed: %1").arg(why);
        },
        [this, failed](const QString& text) {
            // Success and failure both go to the event log, but only failure opens a box. If the
            // page has been closed meanwhile, none of this happens.
            AddEvent(text, false);
            ShowGetResult(text);
            if (*failed)
                ShowMessageBox(this, text);
        });
}

void CRyxCfgPageProjects::OnRunCompile()
{
    UpdateData(true);
    if (m_strCompileCmd.isEmpty() || m_strOutPath.isEmpty())
        return;
    const QByteArray command = m_strCompileCmd.toUtf8();
    const QByteArray folder = (m_strCompileDir.isEmpty() ? m_strOutPath : m_strCompileDir).toUtf8();
    const QByteArray compiled = m_strCompiled.toUtf8();
    auto built = std::make_shared<bool>(false);
    RunJob(
        [command, folder, compiled, built] {
            unsigned long exitCode = 0;
            // The exit code isn't used for the verdict. What counts is whether the compiled file
            // exists afterwards; its size and time in the message let the reader tell a new file
            // from one left by an earlier run.
            RunProcess(command.constData(), -1, folder.constData(), &exitCode, nullptr);
            if (compiled.isEmpty())
                return QString();
            unsigned long size = 0;
            QDateTime lastWrite;
            if (!GetFileInfo(compiled.constData(), &size, &lastWrite))
                return QStringLiteral("Hmm, %1 not exist, may be compiling failed !").arg(QString::fromUtf8(compiled));
            const QDateTime local = lastWrite.toLocalTime();
            *built = true;
            return QString::asprintf("Builded file %s : size=%lu, time: %02d.%02d.%d %02d:%02d:%02d",
                                     compiled.constData(), size, local.date().day(), local.date().month(),
                                     local.date().year(), local.time().hour(), local.time().minute(),
                                     local.time().second());
        },
        [this, built](const QString& text) {
            if (text.isEmpty())
                return;
            ShowModalBox(this, *built ? QMessageBox::Information : QMessageBox::Warning, QStringLiteral("RyxServer"),
                         text);
            AddEvent(text, false);
        });
}

void CRyxCfgPageProjects::OnRunPostProcess()
{
    UpdateData(true);
    if (m_strPostProcessCmd.isEmpty())
        return;
    QString command = m_strPostProcessCmd;
    // Replaces each occurrence with the text as it stands and adds no quotes: with D:\out\a.exe as
    // the module, "sign <<FILE>>" becomes "sign D:\out\a.exe". A path with spaces needs quotes in
    // the command itself.
    command.replace(QStringLiteral("<<FILE>>"), m_strCompiled);
    const QByteArray line = command.toUtf8();
    const QByteArray folder = m_strOutPath.toUtf8();
    RunJob(
        [line, folder] {
            unsigned long exitCode = 0;
            RunProcess(line.constData(), -1, folder.isEmpty() ? nullptr : folder.constData(), &exitCode, nullptr);
            return QString();
        },
        {});
}

void CRyxCfgPageProjects::OnChooseFolder(QLineEdit* field, const char* title)
{
    UpdateData(true);
    char folder[260] = {};
    if (!ChooseFolder(folder, title, this))
        return;
    QString chosen = QString::fromUtf8(folder);
    chosen.chop(1); // the chooser returns the folder with its trailing "/"
    field->setText(chosen);
    UpdateData(true);
}

void CRyxCfgPageProjects::OnChooseCompiled()
{
    // Needed before the chooser opens, as m_strCompiled gives it the current file name.
    UpdateData(true);
    char chosen[260] = {};
    if (!ChooseFile(chosen, m_strCompiled.toUtf8().constData(), this))
        return;
    m_pCompiled->setText(QString::fromUtf8(chosen));
    UpdateData(true);
}

void CRyxCfgPageProjects::ShowGetResult(const QString& text)
{
    m_pGetResult->setText(text);
    m_pGetResult->setToolTip(text);
}

void CRyxCfgPageProjects::SetInputsEnabled(bool enabled)
{
    // The search covers nested children too. Check boxes count as buttons, and a spin box is
    // reached through its inner line edit. Enabling is general: a control disabled for some other
    // reason would come back enabled.
    for (QWidget* child : findChildren<QWidget*>()) {
        if (qobject_cast<QLineEdit*>(child) || qobject_cast<QAbstractButton*>(child) ||
            qobject_cast<QComboBox*>(child) || qobject_cast<QListWidget*>(child))
            child->setEnabled(enabled);
    }
}

// Runs work on a new thread and done afterwards on the interface thread. work must capture only
// copies or objects that outlive the page, and must not touch widgets. The disabled buttons keep a
// second job from starting, so one flag and one cursor override are enough.
void CRyxCfgPageProjects::RunJob(std::function<QString()> work, std::function<void(const QString&)> done)
{
    m_bBusy = true;
    SetInputsEnabled(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    // Held by both functions, so the text exists until the last of them is gone, whichever that
    // is.
    auto result = std::make_shared<QString>();
    QThread* thread = QThread::create([work = std::move(work), result] { *result = work(); });
    // The thread owns only copies: the sheet may be closed while it runs.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Having the page as context object does two things: the handler runs in the page's thread,
    // and it is dropped if the page has been destroyed.
    connect(thread, &QThread::finished, this, [this, result, done = std::move(done)] {
        // The cursor and inputs come back before done, which may open a box that waits for an
        // answer.
        m_bBusy = false;
        QApplication::restoreOverrideCursor();
        SetInputsEnabled(true);
        // The post-build run passes no done step; JobFinished is still sent, and after done, so
        // that a listener finds the result in place.
        if (done)
            done(*result);
        emit JobFinished();
    });
    // Started last, after both connections, so that the end of a very short job is not missed.
    thread->start();
}

} // namespace ryx
