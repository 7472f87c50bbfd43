#pragma once
// A client's address as the event lines name it ("New client connected... from 192.0.2.7"), in
// one form for both address families, so that a log watcher matches one pattern per client.

#include <QHostAddress>
#include <QString>

namespace ryx {

// IPv4 clients of a dual-stack listener come as "::ffff:a.b.c.d"; they are named "a.b.c.d".
QString PeerAddressText(const QHostAddress& address);
// The peer of an accepted descriptor; "unknown" when the system cannot tell.
QString PeerAddressOf(qintptr descriptor);

} // namespace ryx
