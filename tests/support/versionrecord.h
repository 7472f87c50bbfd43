#pragma once
// Version records for the tests' stand-in program files.

#include <QByteArray>

namespace ryx::test {

// A version record around `lines`, put together at run time so that the test program's own
// file carries no record.
inline QByteArray VersionRecord(const QByteArray& lines)
{
    return QByteArray(1, '\x7f') + "RYX" + "VERSION" + '\x01' + lines + '\x7f' + "RYX" + "VERSION" + "END";
}

// The record of a client program whose product and file versions are 1.0.0.`build`.
inline QByteArray ClientVersionRecord(int build)
{
    const QByteArray number = QByteArray::number(build);
    return VersionRecord("ProductVersion=1,0,0," + number + "\nFileVersion=1,0,0," + number +
                         "\nProductName=Ryx Client\nFileName=RyxClient\n");
}

} // namespace ryx::test
