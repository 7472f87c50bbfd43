#pragma once
// Small helpers for the settings tests: modes, folder entries and local path bytes; files are
// read and written whole with support/files.h.

#include "support/files.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

namespace settingstest {

using ryx::test::ReadFile;
using ryx::test::WriteFile;

// Permission bits of a file, or -1.
inline int ModeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Every entry of a folder, hidden ones included.
inline QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

inline QByteArray Local(const QString& path)
{
    return QFile::encodeName(path);
}

} // namespace settingstest
