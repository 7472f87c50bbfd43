// The client's handling of a long project list: the real CClientCore and its connection thread,
// a framed loopback server that sends "PRJLIST", N "PRJNAME" and "EPRJLIST" in one write, timed
// from the write to the client's "CHKUPDT" (the answer to the end of the list).
//
//   bench_clientlist [N...]   (default 1023 3000 6000 10001)

#include "benchsupport.h"

#include "client/clienttestsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <vector>

#include <cstdio>

using bench::Require;
using namespace ryx;
using namespace ryx::test;

namespace {

// Times one complete list exchange per call and returns milliseconds; main turns the arguments
// into list sizes and calls it three times for each. Every call builds its own folder,
// configuration, server and core, so no run starts from the state of another. The order inside a
// call matters: connect, wait for the login, empty the received list, send the replies, wait for
// the next frame. While it waits, short event loops deliver this thread's Qt events.
double ListMs(int count)
{
    QTemporaryDir dir;
    Require(dir.isValid(), "temporary folder");
    ClientConfig config;
    const QByteArray folder = QFile::encodeName(dir.path() + "/");
    CopyCut(config.ProgramFolder, folder.constData(), sizeof config.ProgramFolder);
    CopyCut(config.SettingsFile, (folder + "RyxClient.ini").constData(), sizeof config.SettingsFile);
    CopyCut(config.UserLogin, "anna", sizeof config.UserLogin);
    CopyCut(config.UserPassword, "secret", sizeof config.UserPassword);
    CopyCut(config.Server, "127.0.0.1", sizeof config.Server);
    RecordingUi ui;
    RecordingSink sink;
    FrameServer server;
    config.Port = server.Port();
    ClientVersion version;
    CClientCore core(config, version, ui);
    // Looks at the condition about once a millisecond, so a timed wait can end up to about one
    // tick late. The limit is 600000 ms, ten minutes, and the last done() decides.
    auto waitFor = [&](auto done) {
        const QDeadlineTimer deadline(600000);
        while (!done() && !deadline.hasExpired()) {
            QEventLoop loop;
            QTimer::singleShot(1, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return done();
    };
    Require(core.OnConnectServer(), "connect");
    Require(waitFor([&] { return !server.received.isEmpty(); }), "LOGIN arrives");
    // The login frame has to go, or the timed wait below would end at once on it.
    server.received.clear();
    QByteArray replies = Frame("PRJLIST");
    for (int i = 1; i <= count; ++i)
        replies += Frame("PRJNAME Project" + QByteArray::number(i));
    replies += Frame("EPRJLIST");
    QElapsedTimer timer;
    timer.start();
    server.SendRaw(replies);
    Require(waitFor([&] { return !server.received.isEmpty(); }), "CHKUPDT arrives");
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    Require(server.received.value(0) == "CHKUPDT" && ui.projects.size() == count, "the whole list");
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<int> counts;
    for (int i = 1; i < argc; ++i)
        counts << QByteArray(argv[i]).toInt();
    if (counts.isEmpty())
        counts = {1023, 3000, 6000, 10001};
    std::printf("Client: project list of N names, write to \"CHKUPDT\", median of 3 runs\n");
    for (const int count : counts) {
        // toInt() gives 0 for text that is no number, so such an argument stops here.
        Require(count > 0, "N is a positive number");
        std::vector<double> ms;
        for (int run = 0; run < 3; ++run)
            ms.push_back(ListMs(count));
        std::sort(ms.begin(), ms.end());
        // After the sort ms[1] is the median of three. A median of 30 ms for 6000 names prints 5.0
        // us per name.
        std::printf("  N = %6d  median %9.1f ms  best %9.1f ms  (%.1f us per name)\n", count, ms[1], ms[0],
                    1000.0 * ms[1] / count);
    }
    return 0;
}
