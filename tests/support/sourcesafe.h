#pragma once
// A stand-in SourceSafe installation in a temporary folder: the built ss in a folder of its
// own, a database beside it, and registry.ini pointing at both. A test program that includes
// this defines RYX_SS_PATH, the built ss.

#include "common/settings/settingsstore.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace ryx::test {

// tmp/vss/ss (a copy of the built stand-in), tmp/vss/db (its default database, with users.txt),
// tmp/second (a database registered as "Second") and tmp/registry.ini.
class SourceSafeFixture
{
public:
    bool Create()
    {
        if (!dir.isValid())
            return false;
        const QString ss = dir.filePath("vss/ss");
        QDir().mkpath(dir.filePath("vss"));
        if (!QFile::copy(QStringLiteral(RYX_SS_PATH), ss))
            return false;
        QFile::setPermissions(ss, QFile::permissions(ss) | QFileDevice::ExeOwner);
        return WriteFile(dir.filePath("vss/db/users.txt"), "builder:secret\nquoter:p w\"x\n") &&
               WriteFile(dir.filePath("vss/db/data/Dev/App/hello.c"), "int main(void) { return 0; }\n") &&
               WriteFile(dir.filePath("vss/db/data/Dev/App/inc/hello.h"), "#pragma once\n") &&
               WriteFile(dir.filePath("vss/db/data/My Proj/readme.txt"), "blanks\n") &&
               WriteFile(dir.filePath("second/data/Other/other.txt"), "second database\n") &&
               WriteRegistry(dir.filePath("vss/ssscc.dll"));
    }

    // Points SCCServerPath at `sccPath` (empty: no value at all).
    bool WriteRegistry(const QString& sccPath)
    {
        QByteArray text;
        if (!sccPath.isNull())
            text += "[Software\\Microsoft\\SourceSafe]\nSCCServerPath=" + QFile::encodeName(sccPath) + "\n";
        text +=
            "[Software\\Microsoft\\SourceSafe\\Databases]\nSecond=" + QFile::encodeName(dir.filePath("second")) + "\n";
        SettingsStore::SetRegistryFile(dir.filePath("registry.ini"));
        return WriteFile(dir.filePath("registry.ini"), text);
    }

    QString Path(const QString& relative) const { return dir.filePath(relative); }

    QTemporaryDir dir;
};

} // namespace ryx::test
