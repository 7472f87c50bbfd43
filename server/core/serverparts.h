#pragma once
// What connections and builds reach of their server: the configuration with its lock, the
// context, the running builds, the build records, the failed-login counts and the notice target.
// The server runtime owns one and hands it down listener -> connection thread -> socket -> build;
// two runtimes never share one.

#include "common/util/notice.h"
#include "server/config/serverconfig.h"
#include "server/core/buildregistry.h"
#include "server/core/loginlimiter.h"
#include "server/core/servercontext.h"
#include "server/core/servermetrics.h"
#include "server/records/buildrecords.h"

namespace ryx {

struct ServerParts
{
    ServerConfig config;
    ServerContext context;
    CBuildRegistry builds;
    // builds.db; closed (builds unrecorded) until the runtime opens it.
    CBuildRecords records;
    // Failed logins of this server's clients, by peer address.
    CLoginLimiter logins;
    // What /metrics reports.
    ServerMetrics metrics;
    // Null: the process-wide notice target (common/util/notice.h).
    OperatorNotice* notice = nullptr;

    // Any thread.
    void ShowNotice(const QString& text, bool wait) const
    {
        if (notice)
            notice->ShowNotice(text, wait);
        else
            ryx::ShowNotice(text, wait);
    }
};

} // namespace ryx
