#pragma once
// "Projects": the project list with Add, Update and Delete, the form of one project, and the
// buttons that try the form out (Get, the two Run buttons, the three choosers).
// Get and Run run off the interface thread; meanwhile the page's inputs are disabled and the
// cursor shows that it works. The outcome of Get stays in a line under the form.

#include "server/ui/configsheet.h"
#include "server/ui/keyfield.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace ryx {

class CRyxCfgPageProjects : public CRyxCfgListPage
{
    Q_OBJECT
public:
    static constexpr int MaxName = 31;
    static constexpr int MaxCommand = 255;
    static constexpr int MaxVssName = 128;
    static constexpr int MaxCompileDir = 259;
    static constexpr int MaxGitUrl = int(sizeof(ProjectInfo::GitUrl)) - 1;
    static constexpr int MaxGitRef = int(sizeof(ProjectInfo::GitRef)) - 1;

    // The database entry that stores an empty VssDb: SourceSafe's default database.
    static constexpr char DefaultDb[] = "(default)";

    // The controls only; the list and the form wait for TakeWorkingCopy.
    explicit CRyxCfgPageProjects(CRyxConfigSheet* sheet);
    ~CRyxCfgPageProjects() override;
    // The sheet's working list into the rows, the databases into their list; once, when the
    // page is first shown.
    void TakeWorkingCopy();
    bool UpdateData(bool save) override;

    // A Get or Run is under way.
    bool IsBusy() const { return m_bBusy; }

    // The working list (the sheet's ConfigEdits).
    std::vector<ProjectInfo>& Projects() const;

    QString m_strName;
    QString m_strCompileCmd;
    QString m_strCompiled;
    QString m_strOutPath;
    QString m_strPostProcessCmd;
    QString m_strVssName;
    QString m_strCompileDir;
    QString m_strGitUrl;
    QString m_strGitRef;
    bool m_bGitClean = false;
    int m_nSelected = -1;
    int m_bProjectsChanged = 0;

signals:
    // A Get or Run has ended and the page takes input again.
    void JobFinished();

private:
    void OnSelect(int row) override;
    void OnAdd() override;
    void OnUpdate() override;
    void OnDelete() override;
    // The form's fields that Add and Update both take (not Name and VssDb).
    void FormIntoProject(ProjectInfo& p) const;
    void OnGet();
    void OnGetFromGit();
    void OnRunCompile();
    void OnRunPostProcess();
    void OnChooseFolder(QLineEdit* field, const char* title);
    void OnChooseCompiled();
    // The chosen database's name; empty for the default entry or when none is chosen.
    QString SelectedDb() const;
    void FillDatabases();
    // Runs `work` on a thread of its own; `done` gets its result back on the interface thread.
    void RunJob(std::function<QString()> work, std::function<void(const QString&)> done);
    void SetInputsEnabled(bool enabled);
    void ShowGetResult(const QString& text);

    QListWidget* m_listProjects = nullptr;
    QComboBox* m_comboVssDb = nullptr;
    QGroupBox* m_pProjectBox = nullptr;
    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pVssName = nullptr;
    QLineEdit* m_pGitUrl = nullptr;
    QLineEdit* m_pGitRef = nullptr;
    QCheckBox* m_pGitClean = nullptr;
    QLineEdit* m_pOutPath = nullptr;
    QLineEdit* m_pCompileCmd = nullptr;
    QLineEdit* m_pCompileDir = nullptr;
    QLineEdit* m_pCompiled = nullptr;
    QLineEdit* m_pPostProcessCmd = nullptr;
    QLabel* m_pGetResult = nullptr;
    // The project's keys without a control of their own above (IgnoreExitCode, SendOutput, ...),
    // with their key table rows.
    std::vector<std::pair<const BoundKey<ProjectInfo>*, std::unique_ptr<CKeyField>>> m_keyFields;
    bool m_bBusy = false;
};

} // namespace ryx
