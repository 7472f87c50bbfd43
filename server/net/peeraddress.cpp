/*
 * Names a connection's peer for the event lines: PeerAddressOf asks the system for the address and
 * PeerAddressText brings it into one form.
 */
#include "server/net/peeraddress.h"

#include <sys/socket.h>

namespace ryx {

QString PeerAddressText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    if (address.isNull())
        return QStringLiteral("unknown");
    QHostAddress bare = address;
    // The scope names an interface of this machine, not the client: "fe80::1%eth0" becomes
    // "fe80::1".
    bare.setScopeId(QString());
    return bare.toString();
}

QString PeerAddressOf(qintptr descriptor)
{
    sockaddr_storage storage = {};
    socklen_t size = sizeof storage;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        return QStringLiteral("unknown");
    return PeerAddressText(QHostAddress(reinterpret_cast<const sockaddr*>(&storage)));
}

} // namespace ryx
