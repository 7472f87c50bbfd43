#pragma once
// One message's handling in CServerSoc, shared by the files of its handlers.

#include "server/core/servercontext.h"
#include "server/net/serversoc.h"

#include <QByteArray>
#include <QList>

#include <mutex>
#include <optional>

namespace ryx {

struct CServerSoc::Handling
{
    const char* argument = "";                   // the text after the rule's word
    std::unique_lock<std::recursive_mutex> lock; // g_serverLock, for a rule that runs under it
    ClientFileOffer::Offer offer;                // what a rule's prepare read
    // Sent after the lock, in this order: a login's project list, then the reply.
    std::optional<QList<QByteArray>> projectList;
    char reply[ReplySize] = {};
};

} // namespace ryx
