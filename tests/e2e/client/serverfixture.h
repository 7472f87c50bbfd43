#pragma once
// The real RyxServer --headless in its own temporary program folder, with the stand-in ss, a
// SourceSafe database holding one small project, and a FIFO gate that holds the "Slow" build
// until the test lets it go. Users: anna/secret (every project but "Secret"), bob/bobpw (none).

#include "support/files.h"
#include "support/processes.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace ryx::test {

inline constexpr int ServerWaitMs = 60000;

class ServerFixture
{
public:
    struct Project
    {
        QByteArray name, vssName, vssDb, outPath, compileCmd, compiled, postCmd;
    };

    QString Path(const QString& name) const { return m_dir.filePath(name); }
    QByteArray PathBytes(const QString& name) const { return QFile::encodeName(Path(name)); }
    quint16 Port() const { return m_port; }
    // The running server, its output (event lines) readable.
    QProcess& Process() { return m_server; }

    // The projects of the server, in list order.
    QList<Project> Projects() const
    {
        return {
            {"Hello", "Hello", "Main", PathBytes("work/hello"), "sh -c \"cat hello.c > hello.bin\"",
             PathBytes("work/hello/hello.bin"), "cp <<FILE>> " + PathBytes("deploy/hello.copy")},
            {"Broken", {}, {}, PathBytes("work/none"), "/nonexistent/ryx-compiler", {}, {}},
            {"NoOutput", {}, {}, PathBytes("work/none"), "true", PathBytes("work/none/out.bin"), {}},
            {"FetchFails", "NoSuchProject", "Main", PathBytes("work/fetch"), "true", {}, {}},
            {"Secret", {}, {}, PathBytes("work/none"), {}, {}, {}},
            {"My Proj", {}, {}, PathBytes("work/none"), {}, {}, {}},
            // The time limit only spares a stray process when a test fails.
            {"Slow",
             {},
             {},
             PathBytes("work/none"),
             "timeout 120 sh -c \"read line < " + PathBytes("gate.fifo") + "\"",
             {},
             {}},
        };
    }
    QStringList AnnasProjects() const
    {
        QStringList names;
        for (const Project& p : Projects())
            if (p.name != "Secret")
                names << QString::fromUtf8(p.name);
        return names;
    }

    // Call inside a test function (QVERIFY); the server listens when it returns without failure.
    void Start()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(CopyProgram(QStringLiteral(RYX_SERVER_BIN), Path("RyxServer")));
        QVERIFY(QDir().mkpath(Path("vss")));
        QVERIFY(CopyProgram(QStringLiteral(RYX_SS_BIN), Path("vss/ss")));
        QVERIFY(WriteFile(Path("db/data/Hello/hello.c"), "int main(void) { return 0; }\n"));
        QVERIFY(WriteFile(Path("registry.ini"),
                          "[Software\\Microsoft\\SourceSafe]\nSCCServerPath=" + PathBytes("vss/ssscc.dll") +
                              "\n[Software\\Microsoft\\SourceSafe\\Databases]\nMain=" + PathBytes("db") + "\n"));
        QVERIFY(QDir().mkpath(Path("work/none")));
        QVERIFY(QDir().mkpath(Path("deploy")));
        QVERIFY(Gate(Path("gate.fifo")).Make());
        m_port = FreePort();
        QVERIFY(m_port != 0);
        QVERIFY(WriteFile(Path("RyxServer.ini"), SettingsText()));

        m_server.setProgram(Path("RyxServer"));
        m_server.setArguments({QStringLiteral("--headless")});
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start();
        QVERIFY(m_server.waitForStarted(ServerWaitMs));
        QByteArray output;
        const QByteArray ready = "Server started Listening, Port: " + QByteArray::number(m_port);
        QVERIFY2(WaitForOutput(m_server, output, ready, ServerWaitMs), output.constData());
    }

    void Stop()
    {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(ServerWaitMs))
            m_server.kill();
        m_server.waitForFinished(ServerWaitMs);
    }

private:
    QByteArray SettingsText() const
    {
        const QList<Project> projects = Projects();
        // The cases log in wrongly on purpose, more often than the failed-login limit allows.
        QByteArray ini = "[Server]\nPort=" + QByteArray::number(m_port) +
                         "\nWriteLog=0\nClientBuild=0\nLoginFailLimit=0\n[Projects]\n";
        for (int i = 0; i < projects.size(); ++i) {
            const Project& p = projects[i];
            const QByteArray n = ' ' + QByteArray::number(i + 1) + '=';
            ini += "Id" + n + QByteArray::number(i + 1) + "\nName" + n + p.name + "\nVssName" + n + p.vssName +
                   "\nVssDb" + n + p.vssDb + "\nOutPath" + n + p.outPath + "\nCompileCmd" + n + p.compileCmd +
                   "\nCompiled" + n + p.compiled + "\nPostProcessCmd" + n + p.postCmd + "\n";
        }
        // Plain passwords from an older file still log in.
        ini += "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=secret\nName 1=Anna Smith\nEnabled 1=1\n"
               "Id 2=101\nLogin 2=bob\nPassword 2=bobpw\nName 2=Bob Brown\nEnabled 2=1\n[Rights]\n";
        for (int i = 0; i < projects.size(); ++i)
            if (projects[i].name != "Secret")
                ini += "100-" + QByteArray::number(i + 1) + "=1\n";
        return ini;
    }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QProcess m_server;
};

} // namespace ryx::test
