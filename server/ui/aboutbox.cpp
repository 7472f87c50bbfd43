/*
 * Builds a small modal-style box showing the server's icon and version text, closed by its OK
 * button through accept().
 */
#include "server/ui/aboutbox.h"

#include "server/ui/icons.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace ryx::server {

// `version` decays to a pointer, so the caller must supply four readable ints.
CDlgAbout::CDlgAbout(const int version[4], QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About RyxServer"));
    setObjectName(QStringLiteral("aboutBox"));
    auto* icon = new QLabel(this);
    icon->setPixmap(ServerIcon().pixmap(32, 32));
    // Minor parts are padded to two digits: {2, 1, 5, 310} gives "Ryx Server v. 2.01.05 Build
    // 310".
    m_strVersion =
        QString::asprintf("Ryx Server v. %d.%02d.%02d Build %d", version[0], version[1], version[2], version[3]);
    m_pVersion = new QLabel(m_strVersion, this);
    m_pVersion->setObjectName(QStringLiteral("labelVersion"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addSpacing(12);
    row->addWidget(m_pVersion, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // Holds the dialog at its size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace ryx::server
