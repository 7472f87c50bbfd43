#pragma once
// Shared pieces of the server connection tests: the configuration the tests log in with; the
// recording event sink and notice target come from support/recorders.h.

#include "common/util/utils.h"
#include "server/config/serverconfig.h"
#include "server/core/serverparts.h"
#include "support/recorders.h"

#include <mutex>

using ryx::test::RecordingNotice;
using ryx::test::RecordingSink;

template <size_t N> void CopyText(char (&dst)[N], const char* src)
{
    ryx::CopyCut(dst, src, int(N));
}

// anna (hashed "secret") may build Alpha and Gamma but not Beta; bob (a plain password from an
// older file) may build nothing; dora's password fills the whole 33-character field.
inline void SetUpTestConfig(ryx::ServerConfig& config)
{
    using namespace ryx;
    std::lock_guard lock(config.Lock());
    config.Clear();
    config.ClientBuild = 7;
    CopyText(config.ClientUrl, "http://example.invalid/ryx");
    const char* names[] = {"Alpha", "Beta", "Gamma"};
    for (int i = 0; i < 3; ++i) {
        ProjectInfo project;
        project.Id = 10 + i;
        CopyText(project.Name, names[i]);
        config.Projects.push_back(project);
    }
    auto addUser = [&](int id, const char* login, const QByteArray& password, const char* name) {
        UserInfo user;
        user.Id = id;
        CopyText(user.Login, login);
        CopyText(user.Name, name);
        user.Password = password;
        config.Users.push_back(user);
    };
    addUser(100, "anna", ServerConfig::HashPassword("secret"), "Anna Smith");
    addUser(101, "bob", "bobpw", "Bob Brown");
    addUser(102, "dora", ServerConfig::HashPassword(QByteArray(33, 'p').constData()), "Dora Long");
    for (const UserInfo& user : config.Users)
        for (const ProjectInfo& project : config.Projects)
            config.Rights.push_back({user.Id, project.Id, user.Id == 100 && project.Id != 11 ? 1 : 0});
}
