/*
 * Builds the form for the server-wide settings and moves their values between three places: the
 * working copy in Edits().Common, the page's public members and the controls. The constructor
 * copies the working copy into the members and calls UpdateData(false) to fill the controls.
 * UpdateData(true) goes the other way, but first checks the two numbers, so a refused entry
 * changes neither the members nor the working copy. The spin box class at the top lets typed build
 * numbers go beyond what its arrows reach.
 */
#include "server/ui/pagecommon.h"

#include "server/config/serverkeys.h"
#include "server/ui/modal.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

namespace ryx {

namespace {

// The arrows and arrow keys cover 0 to 32767; a larger number can still be typed.
class CBuildNumberSpin : public QSpinBox
{
public:
    explicit CBuildNumberSpin(QWidget* parent) : QSpinBox(parent)
    {
        // The key table must contain Server/ClientBuild, since its entry is used directly. It sets
        // the range for typed numbers; the arrows are limited separately in stepBy() and
        // stepEnabled().
        const KeyInfo* key = FindServerKey("Server", "ClientBuild");
        setRange(key->min, key->max);
        setGroupSeparatorShown(false);
    }
    void stepBy(int steps) override
    {
        // Widened so that a step near INT_MAX can't overflow before it is bounded. A typed 40000
        // stepped down by 1 gives 39999, which is then bounded to 32767.
        const long long next =
            qBound(0LL, (long long)value() + steps, (long long)CRyxCfgPageCommon::MaxClientBuildArrows);
        setValue(int(next));
        selectAll();
    }

protected:
    // Digits only: no sign, no group separators.
    QValidator::State validate(QString& input, int& pos) const override
    {
        for (QChar c : input)
            if (!c.isDigit())
                return QValidator::Invalid;
        // Empty text passes the loop and is left to the base class, so the field can be blank
        // while it is being edited; UpdateData() refuses a blank on saving.
        return QSpinBox::validate(input, pos);
    }
    StepEnabled stepEnabled() const override
    {
        StepEnabled enabled = StepNone;
        if (value() > 0)
            enabled |= StepDownEnabled;
        if (value() < CRyxCfgPageCommon::MaxClientBuildArrows)
            enabled |= StepUpEnabled;
        return enabled;
    }
};

// Ten digits are enough for INT_MAX, 2147483647, but also admit 9999999999, and the pattern
// accepts empty text, so the caller has to check range and emptiness itself.
QLineEdit* DigitsEdit(QWidget* parent, const char* name)
{
    QLineEdit* edit = PageEdit(parent, name, 10);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
}

} // namespace

CRyxCfgPageCommon::CRyxCfgPageCommon(CRyxConfigSheet* sheet) : CRyxCfgPage(sheet, QStringLiteral("Common"))
{
    setObjectName(QStringLiteral("pageCommon"));
    auto* outer = new QGroupBox(QStringLiteral("Common parameters"), this);

    auto* serverBox = new QGroupBox(outer);
    m_pPort = DigitsEdit(serverBox, "editPort");
    m_pPort->setMaximumWidth(m_pPort->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")) + 16);
    m_pWriteLog = new QCheckBox(QStringLiteral("Write Log to File"), serverBox);
    m_pWriteLog->setObjectName(QStringLiteral("checkWriteLog"));
    auto* serverGrid = new QGridLayout(serverBox);
    serverGrid->addWidget(new QLabel(QStringLiteral("Port number"), serverBox), 0, 0);
    serverGrid->addWidget(m_pPort, 0, 1, Qt::AlignLeft);
    serverGrid->addWidget(m_pWriteLog, 1, 0, 1, 2);
    serverGrid->setColumnStretch(1, 1);

    auto* vssBox = new QGroupBox(QStringLiteral("VSS database access"), outer);
    m_pVssLogin = PageEdit(vssBox, "editVssLogin", MaxVssText);
    m_pVssPassword = PageEdit(vssBox, "editVssPassword", MaxVssText);
    m_pVssPassword->setEchoMode(QLineEdit::Password);
    auto* vssGrid = new QGridLayout(vssBox);
    vssGrid->addWidget(new QLabel(QStringLiteral("User Login"), vssBox), 0, 0);
    vssGrid->addWidget(m_pVssLogin, 0, 1);
    vssGrid->addWidget(new QLabel(QStringLiteral("Password"), vssBox), 1, 0);
    vssGrid->addWidget(m_pVssPassword, 1, 1);
    vssGrid->setColumnStretch(1, 1);

    auto* clientBox = new QGroupBox(QStringLiteral("Client module update Info"), outer);
    m_pClientBuild = new CBuildNumberSpin(clientBox);
    m_pClientBuild->setObjectName(QStringLiteral("spinClientBuild"));
    m_pClientUrl = PageEdit(clientBox, "editClientUrl", ServerKeyMaxLength("Server", "ClientUrl"));
    auto* clientGrid = new QGridLayout(clientBox);
    clientGrid->addWidget(new QLabel(QStringLiteral("Build number"), clientBox), 0, 0);
    clientGrid->addWidget(m_pClientBuild, 0, 1, Qt::AlignLeft);
    clientGrid->addWidget(new QLabel(QStringLiteral("Update client URL"), clientBox), 1, 0, 1, 2);
    clientGrid->addWidget(m_pClientUrl, 2, 0, 1, 2);
    clientGrid->setColumnStretch(1, 1);

    auto* top = new QHBoxLayout;
    top->addWidget(serverBox, 1);
    top->addWidget(vssBox, 1);
    auto* outerLayout = new QVBoxLayout(outer);
    outerLayout->addLayout(top);
    outerLayout->addWidget(clientBox);
    outerLayout->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(outer);

    // Comes after the controls are made, because UpdateData(false) writes to them.
    const CommonSettings& common = Edits().Common;
    m_nPort = common.Port;
    m_bWriteLog = common.WriteLog;
    m_strVssLogin = QString::fromUtf8(common.VssLogin);
    m_strVssPassword = QString::fromUtf8(common.VssPassword);
    m_nClientBuild = unsigned(common.ClientBuild);
    m_strClientUrl = QString::fromUtf8(common.ClientUrl);
    UpdateData(false);
}

bool CRyxCfgPageCommon::UpdateData(bool save)
{
    if (!save) {
        m_pPort->setText(QString::number(m_nPort));
        m_pWriteLog->setChecked(m_bWriteLog != 0);
        m_pVssLogin->setText(m_strVssLogin.left(MaxVssText));
        m_pVssPassword->setText(m_strVssPassword.left(MaxVssText));
        // The member is unsigned: a stored -1 is 4294967295 here and would not fit an int, so it
        // is cut to INT_MAX before the spin box applies its own range.
        m_pClientBuild->setValue(int(qMin<unsigned>(m_nClientBuild, INT_MAX)));
        m_pClientUrl->setText(m_strClientUrl.left(m_pClientUrl->maxLength()));
        return true;
    }
    bool ok = false;
    const long port = m_pPort->text().toLong(&ok);
    // toLong() fails on empty text. Where long has 64 bits, 3000000000 converts without error, so
    // the separate INT_MAX test is what keeps it out of the int stored below.
    if (!ok || port > INT_MAX) {
        ShowMessageBox(this, QStringLiteral("Please enter an integer."));
        m_pPort->setFocus();
        m_pPort->selectAll();
        return false;
    }
    if (m_pClientBuild->cleanText().isEmpty()) {
        ShowMessageBox(this, QStringLiteral("Please enter a positive integer."));
        m_pClientBuild->setFocus();
        return false;
    }
    // Both numbers have passed and no later step returns false, so members and working copy change
    // together.
    m_nPort = port;
    m_bWriteLog = m_pWriteLog->isChecked() ? 1 : 0;
    m_strVssLogin = m_pVssLogin->text();
    m_strVssPassword = m_pVssPassword->text();
    m_nClientBuild = unsigned(m_pClientBuild->value());
    m_strClientUrl = m_pClientUrl->text();

    CommonSettings& common = Edits().Common;
    common.Port = int(m_nPort);
    common.WriteLog = m_bWriteLog;
    // The size is the 32 characters the edit allows plus one for the terminating zero.
    StoreText(common.VssLogin, MaxVssText + 1, m_strVssLogin);
    StoreText(common.VssPassword, MaxVssText + 1, m_strVssPassword);
    common.ClientBuild = int(m_nClientBuild);
    StoreText(common.ClientUrl, m_strClientUrl);
    return true;
}

} // namespace ryx
