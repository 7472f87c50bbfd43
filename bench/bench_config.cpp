// ServerConfig at its load limits (1023 projects x 1023 users, a right for every pair): the cost
// of a save and of a load, and of one login check (AuthenticateUser, one Argon2id verification).

#include "benchsupport.h"
#include "fullconfig.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using bench::Measure;
using bench::Require;
using ryx::ServerConfig;

// `bench_config --write FOLDER`: the team's and the full settings files into FOLDER (team.ini,
// full.ini), for a profiler's run of the server on them; no figures.
bool WriteFiles(const QString& folder)
{
    const QByteArray verifier = ServerConfig::HashPassword("bench password");
    for (const bool full : {false, true}) {
        ServerConfig cfg;
        cfg.SetIniPath(folder + (full ? "/full.ini" : "/team.ini"));
        if (full)
            bench::FillFullConfig(cfg, verifier);
        else
            bench::FillTeamConfig(cfg, verifier);
        if (!cfg.SaveServerConfig())
            return false;
    }
    return true;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--write")
        return WriteFiles(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    const int runs = 3;
    QTemporaryDir dir;
    Require(dir.isValid(), "temporary folder");
    const QString ini = dir.filePath(QStringLiteral("RyxServer.ini"));

    // One verifier for everybody: the save then has no plain password to hash.
    const QByteArray password = "bench password";
    const QByteArray verifier = ServerConfig::HashPassword(password.constData());
    Require(ServerConfig::IsPasswordHash(verifier), "verifier");

    ServerConfig cfg;
    cfg.SetIniPath(ini);
    bench::FillFullConfig(cfg, verifier);
    const size_t rights = cfg.Rights.size();

    std::printf("ServerConfig, %zu projects x %zu users, %zu rights (all granted), best/median of %d runs\n",
                cfg.Projects.size(), cfg.Users.size(), rights, runs);

    bool saved = true;
    const bench::Timing save = Measure(runs, [&] { saved = cfg.SaveServerConfig() && saved; });
    Require(saved, "save");
    const qint64 fileSize = QFileInfo(ini).size();
    std::printf("  SaveServerConfig        %9.1f ms  %9.1f ms   file %.1f MiB\n", save.bestMs, save.medianMs,
                double(fileSize) / (1024.0 * 1024.0));

    ServerConfig loaded;
    loaded.SetIniPath(ini);
    const bench::Timing load = Measure(runs, [&] { loaded.LoadServerConfig(); });
    Require(loaded.Projects.size() == cfg.Projects.size() && loaded.Users.size() == cfg.Users.size() &&
                loaded.Rights.size() == rights,
            "loaded lists are whole");
    Require(loaded.FindRight(loaded.Users.back().Id, loaded.Projects.back().Id) == 1, "loaded right");
    std::printf("  LoadServerConfig        %9.1f ms  %9.1f ms\n", load.bestMs, load.medianMs);
    // What a build's end costs the server: a save of the configuration as it was loaded.
    const bench::Timing resave = Measure(runs, [&] { saved = loaded.SaveServerConfig() && saved; });
    Require(saved, "save of the loaded file");
    std::printf("  SaveServerConfig, loaded %8.1f ms  %9.1f ms\n", resave.bestMs, resave.medianMs);
    // A reload: the file read again and its rights merged with the server's own, the same work
    // whatever the administrator edited.
    bool reloaded = true;
    const bench::Timing reload = Measure(runs, [&] {
        QString error;
        ryx::ReloadSummary summary;
        reloaded = loaded.ReloadServerConfig(&error, &summary) && reloaded;
    });
    Require(reloaded && loaded.FindRight(loaded.Users.back().Id, loaded.Projects.back().Id) == 1, "reload");
    std::printf("  ReloadServerConfig      %9.1f ms  %9.1f ms\n", reload.bestMs, reload.medianMs);

    // The login check: the walk over the users is cheap, the verification is the cost.
    const QByteArray lastLogin = bench::LoginOf(ServerConfig::MaxListEntries);
    const int lastId = loaded.Users.back().Id;
    int id = 0;
    const bench::Timing walk =
        Measure(25, [&] { id += int(loaded.FindLoginCandidates(lastLogin.constData()).size()); });
    Require(id == 25, "one candidate per login");

    struct Case
    {
        const char* what;
        QByteArray login, password;
        int expected;
    };
    const Case cases[] = {
        {"right password", lastLogin, password, lastId},
        {"wrong password", lastLogin, "not the password", 0},
        {"unknown login", "nobody", password, 0},
    };
    std::printf("AuthenticateUser (last of %zu users), best/median of 5 runs\n", loaded.Users.size());
    double verifyMs = 0;
    for (const Case& c : cases) {
        bool ok = true;
        const bench::Timing t = Measure(
            5, [&] { ok = loaded.AuthenticateUser(c.login.constData(), c.password.constData()) == c.expected && ok; });
        Require(ok, c.what);
        if (c.expected != 0)
            verifyMs = t.medianMs;
        std::printf("  %-22s  %9.2f ms  %9.2f ms\n", c.what, t.bestMs, t.medianMs);
    }
    std::printf("  user walk alone         %9.4f ms  %9.4f ms   verification / walk = %.0fx\n", walk.bestMs,
                walk.medianMs, bench::Ratio(verifyMs, walk.medianMs));
    return 0;
}
