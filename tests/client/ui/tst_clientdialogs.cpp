// The preferences sheet and the login dialog: fields, limits, the port check, OK and Cancel.

#include "client/ui/dlgauthorization.h"
#include "client/ui/dlgpreferences.h"
#include "client/ui/windowfixture.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

using namespace ryx;
using namespace ryx::client;
using namespace ryx::test;

namespace {

// Searches all nested children by object name, so the tests depend on the names and not on the
// layout. An unknown name gives null, which fieldLimits rules out before it types.
QLineEdit* Edit(QWidget& dialog, const QString& name)
{
    return dialog.findChild<QLineEdit*>(name);
}

// A file that is missing or can't be opened gives an empty array, so a check that a key is present
// fails in the calling test.
QByteArray SettingsFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs init and cleanup around each data row as well as each plain test, so every row
// starts with a new window and settings changed by one row don't reach the next.
class TestClientDialogs : public QObject, public WindowFixture
{
    Q_OBJECT

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void fieldLimits_data();
    void fieldLimits();
    void preferencesShowTheSettings();
    void preferencesOkSavesEverySetting();
    void preferencesCancelChangesNothing();
    void portMustBeANumber_data();
    void portMustBeANumber();
    void loginDialog_data();
    void loginDialog();
};

// The same two fields have different limits in the two dialogs: 31 characters on the preferences
// page and 32 in the login dialog.
void TestClientDialogs::fieldLimits_data()
{
    QTest::addColumn<bool>("preferences");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("page login") << true << "editLogin" << 31 << false;
    QTest::newRow("page password") << true << "editPassword" << 31 << true;
    QTest::newRow("page server") << true << "editServer" << 100 << false;
    QTest::newRow("dialog login") << false << "editLogin" << 32 << false;
    QTest::newRow("dialog password") << false << "editPassword" << 32 << true;
}

void TestClientDialogs::fieldLimits()
{
    QFETCH(bool, preferences);
    QFETCH(QString, field);
    QFETCH(int, limit);
    QFETCH(bool, hidden);
    std::unique_ptr<QDialog> dialog;
    if (preferences)
        dialog = std::make_unique<CDlgPreferences>(m_config);
    else
        dialog = std::make_unique<CDlgAuthorization>(QStringLiteral("note"), QString(), QString());
    dialog->show();
    QLineEdit* edit = Edit(*dialog, field);
    QVERIFY(edit != nullptr);
    // One character too many is typed: for a limit of 31, 32 letters go in and 31 must stay. A
    // lower or a higher limit in the dialog gives another length, so the check catches both.
    Type(edit, QString(limit + 1, QLatin1Char('x')));
    QCOMPARE(edit->text().size(), limit);
    // Comparing the two truths checks both directions: a password field must hide its text and the
    // others must not.
    QCOMPARE(edit->echoMode() == QLineEdit::Password, hidden);
}

void TestClientDialogs::preferencesShowTheSettings()
{
    // The settings are changed before the sheet is built, so the fields can show them. Login and
    // password are not set here; "anna" and "secret" are already in m_config.
    CopyCut(m_config.Server, "build.example", sizeof m_config.Server);
    m_config.Port = 27080;
    m_config.AutoUpdate = 1;
    CDlgPreferences sheet(m_config);
    QCOMPARE(sheet.windowTitle(), QStringLiteral("Preferences"));
    QCOMPARE(sheet.findChild<QTabWidget*>()->tabText(0), QStringLiteral("Common"));
    QCOMPARE(Edit(sheet, "editLogin")->text(), QStringLiteral("anna"));
    QCOMPARE(Edit(sheet, "editPassword")->text(), QStringLiteral("secret"));
    QCOMPARE(Edit(sheet, "editServer")->text(), QStringLiteral("build.example"));
    QCOMPARE(Edit(sheet, "editPort")->text(), QStringLiteral("27080"));
    QVERIFY(sheet.findChild<QCheckBox*>("checkAutoUpdate")->isChecked());
    // All labels are gathered and searched by text, so their order and any further labels don't
    // matter.
    QStringList labels;
    for (QLabel* label : sheet.findChildren<QLabel*>())
        labels << label->text();
    for (const char* label : {"User login", "Password", "Server Host/IP Address", "Server Port"})
        QVERIFY2(labels.contains(label), label);
    QCOMPARE(sheet.findChild<QCheckBox*>("checkAutoUpdate")->text(), QStringLiteral("Auto Update"));
}

void TestClientDialogs::preferencesOkSavesEverySetting()
{
    // The answer is prepared before the action is triggered, because the sheet opens during
    // trigger(). The comparisons that follow rely on the sheet being closed by then.
    AnswerDialog<CDlgPreferences>([](CDlgPreferences& sheet) {
        Type(Edit(sheet, "editLogin"), "bob");
        Type(Edit(sheet, "editPassword"), "n3w-pass");
        Type(Edit(sheet, "editServer"), "10.1.2.3");
        Type(Edit(sheet, "editPort"), "27090");
        sheet.findChild<QCheckBox*>("checkAutoUpdate")->setChecked(true);
        Press(sheet, QDialogButtonBox::Ok);
    });
    Action("actionPreferences")->trigger();
    QCOMPARE(QString::fromUtf8(m_config.UserLogin), QStringLiteral("bob"));
    QCOMPARE(QString::fromUtf8(m_config.UserPassword), QStringLiteral("n3w-pass"));
    QCOMPARE(QString::fromUtf8(m_config.Server), QStringLiteral("10.1.2.3"));
    QCOMPARE(m_config.Port, 27090);
    QCOMPARE(m_config.AutoUpdate, 1);

    // The settings in memory were checked above; this reads the raw file, to show that OK also
    // wrote them to disk.
    const QByteArray ini = SettingsFile(Folder() + "RyxClient.ini");
    for (const char* line : {"Server=10.1.2.3", "Port=27090", "AutoUpdate=1", "UserLogin=bob"})
        QVERIFY2(ini.contains(line), ini.constData());
    // The password is stored protected, never in clear, and reads back.
    QVERIFY(ini.contains("UserPassword="));
    // The key had to be present first, as a file without any password would pass this check too.
    QVERIFY(!ini.contains("n3w-pass"));
    // The new object gets nothing but the path, so the password compared below can only come from
    // the file.
    ClientConfig reread;
    CopyCut(reread.SettingsFile, m_config.SettingsFile, sizeof reread.SettingsFile);
    LoadClientConfig(reread);
    QCOMPARE(QString::fromUtf8(reread.UserPassword), QStringLiteral("n3w-pass"));
}

void TestClientDialogs::preferencesCancelChangesNothing()
{
    // A full copy taken before the sheet opens, so a change the sheet made to m_config would show
    // up against it.
    const ClientConfig before = m_config;
    AnswerDialog<CDlgPreferences>([](CDlgPreferences& sheet) {
        Type(Edit(sheet, "editServer"), "elsewhere");
        Type(Edit(sheet, "editPort"), "1");
        Press(sheet, QDialogButtonBox::Cancel);
    });
    Action("actionPreferences")->trigger();
    QCOMPARE(QString::fromUtf8(m_config.Server), QString::fromUtf8(before.Server));
    QCOMPARE(m_config.Port, before.Port);
    // Cancel must not even write the old values back: no settings file may appear.
    QVERIFY(!QFile::exists(Folder() + "RyxClient.ini"));
}

// "typed" is what is entered, "shown" what the field keeps of it, and "refused" tells whether OK
// brings up a message box.
void TestClientDialogs::portMustBeANumber_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("refused");
    QTest::newRow("letters cannot be typed") << "27a0b80"
                                             << "27080" << false;
    QTest::newRow("empty") << ""
                           << "" << true;
    QTest::newRow("zero") << "0"
                          << "0" << true;
    QTest::newRow("beyond the port range") << "70000"
                                           << "70000" << true;
    // Eleven digits are typed and ten stay. 9999999999 is above 2147483647, the largest 32-bit
    // int, while 70000 in the row before fits an int and is only beyond the port range.
    QTest::newRow("beyond a whole number") << "99999999999"
                                           << "9999999999" << true;
}

void TestClientDialogs::portMustBeANumber()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(bool, refused);
    QString text;
    bool openAfterRefusal = false;
    // The handler runs during trigger(), while the locals captured by reference still exist.
    AnswerDialog<CDlgPreferences>([&, refused](CDlgPreferences& sheet) {
        QLineEdit* port = Edit(sheet, "editPort");
        Type(port, typed);
        text = port->text();
        // The answer to the box has to be ready before OK is pressed, since the refusal appears
        // during the press.
        if (refused)
            AnswerBox();
        Press(sheet, QDialogButtonBox::Ok);
        if (refused) {
            // The sheet stays open for a correction.
            openAfterRefusal = sheet.isVisible();
            // The new number must replace the refused text, not follow it, for the port to end up
            // as 27111.
            Type(port, "27111");
            Press(sheet, QDialogButtonBox::Ok);
        }
    });
    Action("actionPreferences")->trigger();
    // The results are compared out here because a failing QCOMPARE inside the handler would leave
    // only the handler, and the test would go on.
    QCOMPARE(text, shown);
    if (refused) {
        QVERIFY(openAfterRefusal);
        QCOMPARE(BoxTexts(), QStringList{"Please enter an integer between 1 and 65535."});
        QCOMPARE(m_config.Port, 27111);
    } else {
        QVERIFY(m_boxes.isEmpty());
        QCOMPARE(m_config.Port, shown.toInt());
    }
    // Accepted at once or after a correction, the port in the file must be the one in memory.
    QVERIFY(SettingsFile(Folder() + "RyxClient.ini").contains("Port=" + QByteArray::number(m_config.Port)));
}

void TestClientDialogs::loginDialog_data()
{
    QTest::addColumn<bool>("ok");
    QTest::newRow("OK takes the new login") << true;
    QTest::newRow("Cancel keeps the old one") << false;
}

void TestClientDialogs::loginDialog()
{
    QFETCH(bool, ok);
    QString title, note, shownLogin, shownPassword;
    // Title, note and the two fields are read before anything is typed, so they show what the
    // dialog opened with.
    AnswerDialog<CDlgAuthorization>([&, ok](CDlgAuthorization& dialog) {
        title = dialog.windowTitle();
        note = dialog.findChild<QLabel*>("labelNote")->text();
        shownLogin = Edit(dialog, "editLogin")->text();
        shownPassword = Edit(dialog, "editPassword")->text();
        Type(Edit(dialog, "editLogin"), "carl");
        Type(Edit(dialog, "editPassword"), "pw2");
        Press(dialog, ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
    });
    // AskLogin uses both strings in two directions: they fill the fields, and OK writes the typed
    // values back. After Cancel they must be unchanged.
    QString login = "anna";
    QString password = "secret";
    QCOMPARE(m_frame->AskLogin(QStringLiteral("Server rejected Your login/password, try again"), login, password), ok);
    QCOMPARE(title, QStringLiteral("RYX Authorization"));
    QCOMPARE(note, QStringLiteral("Server rejected Your login/password, try again"));
    QCOMPARE(shownLogin, QStringLiteral("anna"));
    QCOMPARE(shownPassword, QStringLiteral("secret"));
    QCOMPARE(login, ok ? QStringLiteral("carl") : QStringLiteral("anna"));
    QCOMPARE(password, ok ? QStringLiteral("pw2") : QStringLiteral("secret"));
}

QTEST_MAIN(TestClientDialogs)
#include "tst_clientdialogs.moc"
