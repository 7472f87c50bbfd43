/*
 * Defines the process-wide lock and the context, which is built on first use.
 */
#include "server/net/serverlock.h"

namespace ryx {

std::recursive_mutex g_serverLock;

ServerContext& Server()
{
    static ServerContext context;
    return context;
}

} // namespace ryx
