// The client's command-line words and the joining of program arguments into one line.
#include "client/core/clientconfig.h"
#include "client/core/commandline.h"
#include "common/util/utils.h"

#include <QTest>

#include <vector>

using namespace ryx;

// Checks how ParseClientCommandLine turns one line of words into ClientConfig fields, and how
// JoinCommandLine builds such a line from separate arguments. Each parse row holds a line and the
// six fields expected after it; parse fills the config with known old values first, so a field
// left alone can be told from one that was changed. The join rows make a round trip instead: the
// joined line is split again with GetToken and must give the words back, so they do not depend on
// how the words were quoted.
class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void valuesAreCutToTheirFields();
    void join_data();
    void join();
};

// The columns after the line are the fields expected afterwards, not input.
void TestCommandLine::parse_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("autoRun");
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<int>("port");

    // Every row starts from login "olduser", password "oldpass", server "old.host", port 1000.
    QTest::newRow("no words") << QByteArray("") << 0 << QByteArray() << QByteArray("olduser") << QByteArray("oldpass")
                              << QByteArray("old.host") << 1000;
    QTest::newRow("project alone") << QByteArray("ProjX") << 1 << QByteArray("ProjX") << QByteArray("olduser")
                                   << QByteArray("oldpass") << QByteArray("old.host") << 1000;
    QTest::newRow("-A alone") << QByteArray("-A") << 1 << QByteArray() << QByteArray("olduser") << QByteArray("oldpass")
                              << QByteArray("old.host") << 1000;
    // Words take effect from left to right, and -A clears a project named before it. The next row
    // has the reverse order and keeps the name.
    QTest::newRow("project then -A forgets the project")
        << QByteArray("ProjX -A") << 1 << QByteArray() << QByteArray("olduser") << QByteArray("oldpass")
        << QByteArray("old.host") << 1000;
    QTest::newRow("-A then project") << QByteArray("-A ProjX") << 1 << QByteArray("ProjX") << QByteArray("olduser")
                                     << QByteArray("oldpass") << QByteArray("old.host") << 1000;
    QTest::newRow("double-quoted name") << QByteArray("\"My Proj\"") << 1 << QByteArray("My Proj")
                                        << QByteArray("olduser") << QByteArray("oldpass") << QByteArray("old.host")
                                        << 1000;
    QTest::newRow("single-quoted name") << QByteArray("'My Proj'") << 1 << QByteArray("My Proj")
                                        << QByteArray("olduser") << QByteArray("oldpass") << QByteArray("old.host")
                                        << 1000;
    // A value must be joined to its letter. Here -u is complete with an empty value, so Bob is a
    // word of its own: it becomes the project and turns AutoRun on.
    QTest::newRow("blank after -u empties the login, next word is the project")
        << QByteArray("-u Bob") << 1 << QByteArray("Bob") << QByteArray() << QByteArray("oldpass")
        << QByteArray("old.host") << 1000;
    // -s needs a second letter to choose its field: -sa is the server and -sp the port.
    QTest::newRow("all options") << QByteArray("-uanna -psecret -sabuild.example -sp27100 Lib") << 1
                                 << QByteArray("Lib") << QByteArray("anna") << QByteArray("secret")
                                 << QByteArray("build.example") << 27100;
    // A slash works like a dash and the letters match in either case, but the values keep theirs.
    // No project is named, so AutoRun ends at 0.
    QTest::newRow("slash and upper-case letters") << QByteArray("/UBob /PPw /SAhost2 /SP80") << 0 << QByteArray()
                                                  << QByteArray("Bob") << QByteArray("Pw") << QByteArray("host2") << 80;
    // The number is read as far as its digits go, so the trailing x is dropped.
    QTest::newRow("port with trailing letters") << QByteArray("-sp27072x") << 0 << QByteArray() << QByteArray("olduser")
                                                << QByteArray("oldpass") << QByteArray("old.host") << 27072;
    QTest::newRow("port without digits") << QByteArray("-spx") << 0 << QByteArray() << QByteArray("olduser")
                                         << QByteArray("oldpass") << QByteArray("old.host") << 0;
    // The parse sets no range: 0 in the row above and -5 here reach the field, whereas a load from
    // the settings file would replace both with 27072.
    QTest::newRow("negative port") << QByteArray("-sp-5") << 0 << QByteArray() << QByteArray("olduser")
                                   << QByteArray("oldpass") << QByteArray("old.host") << -5;
    QTest::newRow("/a") << QByteArray("/a") << 1 << QByteArray() << QByteArray("olduser") << QByteArray("oldpass")
                        << QByteArray("old.host") << 1000;
    QTest::newRow("-a") << QByteArray("-a") << 1 << QByteArray() << QByteArray("olduser") << QByteArray("oldpass")
                        << QByteArray("old.host") << 1000;
    QTest::newRow("/A") << QByteArray("/A") << 1 << QByteArray() << QByteArray("olduser") << QByteArray("oldpass")
                        << QByteArray("old.host") << 1000;
    // Only the letter after the dash decides, so the rest of the word is not read as a project
    // name.
    QTest::newRow("-Auto counts as -A") << QByteArray("-Auto") << 1 << QByteArray() << QByteArray("olduser")
                                        << QByteArray("oldpass") << QByteArray("old.host") << 1000;
    // An unknown option is dropped and not mistaken for a project, which would have set AutoRun to
    // 1.
    QTest::newRow("-x is ignored") << QByteArray("-x") << 0 << QByteArray() << QByteArray("olduser")
                                   << QByteArray("oldpass") << QByteArray("old.host") << 1000;
    QTest::newRow("-s with another letter is ignored")
        << QByteArray("-sxhost") << 0 << QByteArray() << QByteArray("olduser") << QByteArray("oldpass")
        << QByteArray("old.host") << 1000;
    // Unlike an unknown option, -sa with nothing after it is obeyed and stores the empty text.
    QTest::newRow("-sa without value empties the server")
        << QByteArray("-sa") << 0 << QByteArray() << QByteArray("olduser") << QByteArray("oldpass") << QByteArray()
        << 1000;
    QTest::newRow("tabs and line ends separate")
        << QByteArray("-ubob\t-pq\r\nProj") << 1 << QByteArray("Proj") << QByteArray("bob") << QByteArray("q")
        << QByteArray("old.host") << 1000;
    // Ignored options still use up places: six of them leave the seventh and last place for Proj7.
    // In the next row a seventh option pushes the project out.
    QTest::newRow("seventh word is read")
        << QByteArray("-x1 -x2 -x3 -x4 -x5 -x6 Proj7") << 1 << QByteArray("Proj7") << QByteArray("olduser")
        << QByteArray("oldpass") << QByteArray("old.host") << 1000;
    QTest::newRow("eighth word is never read")
        << QByteArray("-x1 -x2 -x3 -x4 -x5 -x6 -x7 Proj8") << 0 << QByteArray() << QByteArray("olduser")
        << QByteArray("oldpass") << QByteArray("old.host") << 1000;
    // An empty word looks like the end of the line, so Proj is never reached. The login was set
    // before it and stays.
    QTest::newRow("empty quoted word ends the line")
        << QByteArray("-ua \"\" Proj") << 0 << QByteArray() << QByteArray("a") << QByteArray("oldpass")
        << QByteArray("old.host") << 1000;
    // The quotes enclose the whole word, option letter included, and are removed before the option
    // is looked at.
    QTest::newRow("value keeps its blanks inside quotes")
        << QByteArray("\"-pmy secret\"") << 0 << QByteArray() << QByteArray("olduser") << QByteArray("my secret")
        << QByteArray("old.host") << 1000;
}

void TestCommandLine::parse()
{
    QFETCH(QByteArray, line);
    ClientConfig config;
    CopyCut(config.UserLogin, "olduser", sizeof config.UserLogin);
    CopyCut(config.UserPassword, "oldpass", sizeof config.UserPassword);
    CopyCut(config.Server, "old.host", sizeof config.Server);
    config.Port = 1000;
    // A leftover 1 must not survive a line that asks for no run.
    config.AutoRun = 1; // reset by the parse

    ParseClientCommandLine(config, line.constData());

    QTEST(config.AutoRun, "autoRun");
    QTEST(QByteArray(config.AutoRunProject), "project");
    QTEST(QByteArray(config.UserLogin), "login");
    QTEST(QByteArray(config.UserPassword), "password");
    QTEST(QByteArray(config.Server), "server");
    QTEST(config.Port, "port");
}

void TestCommandLine::valuesAreCutToTheirFields()
{
    ClientConfig config;
    // 150 characters exceed all four text fields, and having no blanks they stay one word each.
    const QByteArray longText(150, 'x');
    const QByteArray line = "-u" + longText + " -p" + longText + " -sa" + longText + " " + longText;
    ParseClientCommandLine(config, line.constData());
    // The limits differ: 39 characters for login and password, 100 for the server and 99 for the
    // project.
    QCOMPARE(QByteArray(config.UserLogin), longText.left(39));
    QCOMPARE(QByteArray(config.UserPassword), longText.left(39));
    QCOMPARE(QByteArray(config.Server), longText.left(100));
    QCOMPARE(QByteArray(config.AutoRunProject), longText.left(99));
    QCOMPARE(config.Port, 27072); // untouched
}

void TestCommandLine::join_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("plain words") << QStringList{"-uanna", "ProjX"} << QStringList{"-uanna", "ProjX"};
    // The blank must be protected by the join, or the parser would see two words here.
    QTest::newRow("blank inside a word") << QStringList{"My Proj", "-A"} << QStringList{"My Proj", "-A"};
    QTest::newRow("tab inside a word") << QStringList{"a\tb"} << QStringList{"a\tb"};
    // The word holds one kind of quote and the next row the other, so the join cannot use the same
    // quote for every word.
    QTest::newRow("double quote inside a word") << QStringList{"-pab\"c"} << QStringList{"-pab\"c"};
    QTest::newRow("single quote inside a word") << QStringList{"-pit's"} << QStringList{"-pit's"};
    // An empty word would end the line for the parser and hide -A behind it, so the join has to
    // drop it.
    QTest::newRow("empty words are left out") << QStringList{"", "-A", ""} << QStringList{"-A"};
}

void TestCommandLine::join()
{
    QFETCH(QStringList, words);
    QFETCH(QStringList, expected);
    const QByteArray line = JoinCommandLine(words);
    // No token is longer than the line it comes from, and one byte more holds the closing zero, so
    // the buffer fits even for an empty line.
    std::vector<char> token(size_t(line.size()) + 1);
    QStringList back;
    // Words are numbered from 1, and a length of 0 stops the loop just as it stops the parser.
    for (int n = 1; GetToken(line.constData(), token.data(), nullptr, n, 1) > 0; ++n)
        back << QString::fromLocal8Bit(token.data());
    QCOMPARE(back, expected);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
