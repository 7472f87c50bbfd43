/*
 * Builds a dialog entirely in its constructor: the program icon beside the version line, a
 * read-only box with the command-line help, and OK. Nothing is read back from it, so the caller
 * only has to show it.
 */
#include "client/ui/dlgabout.h"

#include "client/core/clientversion.h"
#include "client/core/commandline.h"
#include "client/ui/icons.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>

namespace ryx::client {

CDlgAbout::CDlgAbout(const ClientVersion& version, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("dlgAbout"));
    setWindowTitle(QStringLiteral("About RyxClient"));

    auto* icon = new QLabel(this);
    icon->setPixmap(IconFor(ClientIcon::Program).pixmap(32, 32));
    auto* versionLine = new QLabel(AboutVersionLine(version), this);
    versionLine->setObjectName(QStringLiteral("labelVersion"));

    auto* help = new QPlainTextEdit(this);
    help->setObjectName(QStringLiteral("textHelp"));
    help->setReadOnly(true);
    help->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Latin-1 decoding turns each byte into one character. CR LF pairs then become a single LF,
    // while a CR or LF standing alone stays.
    help->setPlainText(QString::fromLatin1(CommandLineHelp).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    const QFontMetrics metrics(help->font());
    // The sample line is only measured. The box gets its width plus 40 pixels and the height of
    // seven lines plus 16, so it follows the font; longer help lines scroll sideways because
    // wrapping is off.
    help->setMinimumSize(metrics.horizontalAdvance(QStringLiteral(" -saSERVER_ADDR - set RYX server adddress/IP")) + 40,
                         metrics.lineSpacing() * 7 + 16);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, Qt::AlignTop);
    layout->addWidget(versionLine, 0, 1);
    layout->addWidget(help, 1, 1);
    layout->addWidget(buttons, 2, 0, 1, 2);
}

} // namespace ryx::client
