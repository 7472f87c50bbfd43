/*
 * Declares the page that edits the server-wide settings; its public members hold the values
 * between the controls and the sheet's working copy, and UpdateData() moves them either way.
 */
#pragma once
// "Common": port, log file, SourceSafe account, client update information.

#include "server/ui/configsheet.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace ryx {

class CRyxCfgPageCommon : public CRyxCfgPage
{
    Q_OBJECT
public:
    // Limit for both the login and the password, in characters as typed.
    static constexpr int MaxVssText = 32;
    static constexpr int MaxClientUrl = 299;
    static constexpr int MaxClientBuildArrows = 32767;

    explicit CRyxCfgPageCommon(CRyxConfigSheet* sheet);
    bool UpdateData(bool save) override;

    long m_nPort = 0;
    int m_bWriteLog = 0;
    QString m_strVssLogin;
    QString m_strVssPassword;
    unsigned int m_nClientBuild = 0;
    QString m_strClientUrl;

private:
    QLineEdit* m_pPort = nullptr;
    QCheckBox* m_pWriteLog = nullptr;
    QLineEdit* m_pVssLogin = nullptr;
    QLineEdit* m_pVssPassword = nullptr;
    QSpinBox* m_pClientBuild = nullptr;
    QLineEdit* m_pClientUrl = nullptr;
};

} // namespace ryx
