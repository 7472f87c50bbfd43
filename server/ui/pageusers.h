#pragma once
// "Users": the user list with Add, Update and Delete, the form of one user, and the projects
// with a check mark each for the rights of the user. The projects listed are the Projects page's
// working list once that page exists.

#include "server/ui/configsheet.h"

class QCheckBox;
class QLineEdit;
class QListWidget;

namespace ryx {

class CRyxCfgPageUsers : public CRyxCfgListPage
{
    Q_OBJECT
public:
    static constexpr int MaxLogin = 19;
    static constexpr int MaxPassword = 32;
    static constexpr int MaxUserName = 47;

    explicit CRyxCfgPageUsers(CRyxConfigSheet* sheet);
    bool UpdateData(bool save) override;
    void OnSetActive() override;

    std::vector<UserEdit>& Users() const;

    QString m_strLogin;
    QString m_strPassword;
    QString m_strUserName;
    int m_bEnabled = 1;
    long m_nUserId = 0;
    int m_nSelected = -1;

private:
    void FillProjects();
    void ShowRights();
    void OnSelect(int row) override;
    void OnAdd() override;
    void OnUpdate() override;
    void OnDelete() override;
    void CheckAll(bool checked);
    // The check marks into the rights of `userId`.
    void StoreRights(int userId);

    QListWidget* m_listUsers = nullptr;
    QListWidget* m_listPermissions = nullptr;
    QLineEdit* m_pUserId = nullptr;
    QLineEdit* m_pLogin = nullptr;
    QLineEdit* m_pPassword = nullptr;
    QLineEdit* m_pUserName = nullptr;
    QCheckBox* m_pEnabled = nullptr;
};

} // namespace ryx
