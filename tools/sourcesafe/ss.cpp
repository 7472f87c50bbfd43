// Stand-in for SourceSafe's command-line client, for tests and the demo. It knows one command:
//   ss Get $/PATH/*.* -W -I- -R -YLOGIN[,PASSWORD]
// and copies the database's data/PATH recursively into the current folder. The database folder
// is the "ssdir" variable, or "db" beside this program when the variable is not set. Without a
// password after the login, the password is the "SSPWD" variable, as SourceSafe's client takes it.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kFailure = 100;

int Fail(const QString& message)
{
    std::fprintf(stderr, "ss: %s\n", message.toLocal8Bit().constData());
    return kFailure;
}

QString OwnFolder()
{
    return QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).absolutePath();
}

// users.txt holds "login:password" lines; without the file every account is accepted.
bool AccountAccepted(const QString& database, const QString& login, const QString& password)
{
    QFile users(QDir(database).filePath("users.txt"));
    if (!users.exists())
        return true;
    if (!users.open(QIODevice::ReadOnly))
        return false;
    while (!users.atEnd()) {
        QString line = QString::fromLocal8Bit(users.readLine());
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        if (line.left(colon).compare(login, Qt::CaseInsensitive) == 0 && line.mid(colon + 1) == password)
            return true;
    }
    return false;
}

bool CopyTree(const QString& from, const QString& to, QString* error)
{
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(source));
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target)) {
                *error = "cannot create " + target;
                return false;
            }
            continue;
        }
        QFile::remove(target);
        if (!QFile::copy(source, target)) {
            *error = "cannot write " + target;
            return false;
        }
        // Fetched files are writable (-W).
        QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::WriteOwner);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.isEmpty() || args[0].compare("Get", Qt::CaseInsensitive) != 0)
        return Fail("usage: ss Get $/PATH/*.* -W -I- -R -YLOGIN,PASSWORD");

    // The pattern may have been split at blanks of the project path: join it up to "/*.*".
    QString pattern;
    qsizetype i = 1;
    for (; i < args.size(); ++i) {
        pattern += (pattern.isEmpty() ? "" : " ") + args[i];
        if (pattern.endsWith("/*.*"))
            break;
    }
    if (!pattern.startsWith("$/") || !pattern.endsWith("/*.*"))
        return Fail("expected a pattern $/PATH/*.*");
    const QString project = pattern.mid(2, pattern.size() - 6);

    QString login;
    QString password = QString::fromLocal8Bit(qgetenv("SSPWD"));
    for (++i; i < args.size(); ++i) {
        if (args[i].startsWith("-Y", Qt::CaseInsensitive)) {
            const QString account = args[i].mid(2);
            const qsizetype comma = account.indexOf(',');
            login = account.left(comma < 0 ? account.size() : comma);
            if (comma >= 0) {
                password = account.mid(comma + 1);
                if (password.size() >= 2 && password.startsWith('"') && password.endsWith('"'))
                    password = password.mid(1, password.size() - 2);
            }
        }
    }

    const QStringList parts = project.split(QRegularExpression("[/\\\\]"), Qt::SkipEmptyParts);
    if (parts.contains(".."))
        return Fail("a project path must not hold \"..\": " + project);

    const char* ssdir = std::getenv("ssdir");
    const QString database = ssdir ? QString::fromLocal8Bit(ssdir) : QDir(OwnFolder()).filePath("db");
    if (!AccountAccepted(database, login, password))
        return Fail("the account is not accepted by the database");

    const QString source = QDir(database).filePath("data/" + parts.join('/'));
    if (database.isEmpty() || !QFileInfo(source).isDir())
        return Fail("no such project: $/" + project);

    QString error;
    if (!CopyTree(source, QDir::currentPath(), &error))
        return Fail(error);
    std::printf("$/%s fetched\n", project.toLocal8Bit().constData());
    return 0;
}
