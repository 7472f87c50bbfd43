#pragma once
// The client download's figures for ryx-bench: 10 MiB the older way and windowed, on loopback and
// through a relay that makes loopback an office link (10 ms each way, 10 MB/s), and a real
// RyxClient --update of 4 MiB through that relay, each beside its reference.

#include <QByteArray>
#include <QString>

#include <vector>

namespace bench {

struct DownloadRow
{
    QString figure, measured, reference;
    double ratio = 0;
    QString goal;
    bool met = true;
    bool judged = true;
};

// `port`: a running RyxServer whose offered client file is 10 MiB, where `login` logs in with
// `password`. `serverBin` and `clientBin` run the real update of 4 MiB in folders of their own.
std::vector<DownloadRow> DownloadRows(quint16 port, const QByteArray& login, const QByteArray& password,
                                      const QString& serverBin, const QString& clientBin);

} // namespace bench
