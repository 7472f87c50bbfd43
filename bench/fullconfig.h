#pragma once
// Configurations at the load limits, with field texts of a realistic length: 1023 projects and
// 1023 users with a right for every pair, or a team's: 1023 projects, 1000 users, 8 rights each.

#include "server/config/serverconfig.h"

#include <QByteArray>

#include <cstdio>

namespace bench {

constexpr int ProjectIdBase = 1000;
constexpr int UserIdBase = 5000;

inline QByteArray LoginOf(int n)
{
    return "user" + QByteArray::number(n);
}

// Fills `cfg` with `users` users (at most 1023) and 1023 projects; every user has `verifier` as
// password. No rights.
inline void FillLists(ryx::ServerConfig& cfg, const QByteArray& verifier, int users = ryx::ServerConfig::MaxListEntries)
{
    const int count = ryx::ServerConfig::MaxListEntries;
    cfg.Projects.clear();
    cfg.Users.clear();
    cfg.Rights.clear();
    for (int n = 1; n <= count; ++n) {
        ryx::ProjectInfo p;
        p.Id = ProjectIdBase + n;
        std::snprintf(p.Name, sizeof p.Name, "Project%04d", n);
        std::snprintf(p.VssName, sizeof p.VssName, "Products/Project%04d", n);
        std::snprintf(p.OutPath, sizeof p.OutPath, "/srv/ryx/work/project%04d", n);
        std::snprintf(p.CompileCmd, sizeof p.CompileCmd, "make -C /srv/ryx/work/project%04d all", n);
        std::snprintf(p.Compiled, sizeof p.Compiled, "/srv/ryx/work/project%04d/out/app.bin", n);
        std::snprintf(p.PostProcessCmd, sizeof p.PostProcessCmd, "cp <<FILE>> /srv/ryx/deploy/project%04d", n);
        std::snprintf(p.VssDb, sizeof p.VssDb, "Main");
        cfg.Projects.push_back(p);
        if (n > users)
            continue;
        ryx::UserInfo u;
        u.Id = UserIdBase + n;
        std::snprintf(u.Login, sizeof u.Login, "%s", LoginOf(n).constData());
        std::snprintf(u.Name, sizeof u.Name, "User Number %d", n);
        u.Password = verifier;
        cfg.Users.push_back(u);
    }
}

// Fills `cfg` with full lists; every user has `verifier` as password and every right is 1.
inline void FillFullConfig(ryx::ServerConfig& cfg, const QByteArray& verifier)
{
    FillLists(cfg, verifier);
    const int count = ryx::ServerConfig::MaxListEntries;
    cfg.Rights.reserve(size_t(count) * size_t(count));
    for (const ryx::UserInfo& u : cfg.Users) {
        for (const ryx::ProjectInfo& p : cfg.Projects)
            cfg.Rights.push_back({u.Id, p.Id, 1});
    }
}

constexpr int TeamUsers = 1000;
constexpr int TeamRightsPerUser = 8;

// A team's configuration: 1023 projects, 1000 users, each granted 8 projects spread over the
// list (user n: projects 8n, 8n + 1, ... modulo the list).
inline void FillTeamConfig(ryx::ServerConfig& cfg, const QByteArray& verifier)
{
    FillLists(cfg, verifier, TeamUsers);
    const size_t projects = cfg.Projects.size();
    for (size_t n = 0; n < cfg.Users.size(); ++n) {
        for (size_t k = 0; k < TeamRightsPerUser; ++k)
            cfg.Rights.push_back({cfg.Users[n].Id, cfg.Projects[(n * TeamRightsPerUser + k) % projects].Id, 1});
    }
}

} // namespace bench
