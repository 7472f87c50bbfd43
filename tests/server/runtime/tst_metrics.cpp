// What /metrics says, read back with the Prometheus client's own text parser: the counters after
// known builds and a failed login, the histograms' buckets, and label values that need escaping.

#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/recorders.h"
#include "support/toolskip.h"

#include "server/runtime/serverruntime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace ryx;
using namespace ryx::test;

namespace {

// Parses the text with prometheus_client and prints every sample as
// [name, {labels}, value], one JSON array.
constexpr char kParser[] = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        out.append([s.name, s.labels, s.value])
print(json.dumps(out))
)";

// The probe and the real parse run this same interpreter by its absolute path, so PATH cannot pick
// another Python whose modules differ from those the probe found.
constexpr char kPython[] = "/usr/bin/python3";

bool HaveParser()
{
    QProcess probe;
    // A missing module makes the import exit non-zero, and a missing interpreter never starts, so
    // waitForFinished returns false. Both cases give false here.
    probe.start(QString::fromLatin1(kPython), {QStringLiteral("-c"), QStringLiteral("import prometheus_client")});
    return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

// name + labels (sorted "k=v" pairs) -> value; an empty map when the text does not parse.
QMap<QString, double> Parse(const QByteArray& text, QString* error)
{
    QProcess parser;
    parser.start(QString::fromLatin1(kPython), {QStringLiteral("-c"), QString::fromLatin1(kParser)});
    parser.write(text);
    // The script reads its input to the end, so it needs the channel closed. Left open, the read
    // would never return and the wait below would run into its 30 seconds.
    parser.closeWriteChannel();
    QMap<QString, double> samples;
    if (!parser.waitForFinished(30000) || parser.exitCode() != 0) {
        *error = QString::fromUtf8(parser.readAllStandardError());
        return samples;
    }
    const QJsonArray all = QJsonDocument::fromJson(parser.readAllStandardOutput()).array();
    for (const QJsonValue& sample : all) {
        const QJsonArray s = sample.toArray();
        QStringList labels;
        const QJsonObject object = s.at(1).toObject();
        // The values arrive already unescaped by the Python parser and are joined raw, so a key
        // can hold quotes, backslashes or a line break. A sample without labels still gets its
        // braces, as in "ryx_builds_running{}".
        for (auto it = object.begin(); it != object.end(); ++it)
            labels << it.key() + QLatin1Char('=') + it.value().toString();
        labels.sort();
        samples.insert(s.at(0).toString() + QLatin1Char('{') + labels.join(QLatin1Char(',')) + QLatin1Char('}'),
                       s.at(2).toDouble());
    }
    return samples;
}

// A key in exactly the form Parse builds, with the labels sorted by name and unquoted, and the
// value it must have.
struct ExpectedSample
{
    const char* sample;
    double value;
};

// Each of `expected` is among `samples` with its value.
void Expect(const QMap<QString, double>& samples, std::initializer_list<ExpectedSample> expected)
{
    for (const ExpectedSample& row : expected) {
        const QString name = QString::fromUtf8(row.sample);
        // The Qt Test macros return only from the function they stand in. A failure here ends
        // Expect but not the test that called it, so callers check QTest::currentTestFailed()
        // afterwards.
        QVERIFY2(samples.contains(name), qPrintable(name + QStringLiteral(" is missing from: ") +
                                                    QStringList(samples.keys()).join(QLatin1Char(' '))));
        QCOMPARE(samples.value(name), row.value);
    }
}

// Settings with one user, id 100, who has a right on each of the two projects 10 and 20. "Good"
// writes the file named as its compiled result; "Bad" exits with 3 and writes nothing, which gives
// one project for each build result.
QByteArray Settings(quint16 port, const QString& work)
{
    const QByteArray folder = QFile::encodeName(work);
    return "[Server]\nPort=" + QByteArray::number(port) + "\n[Projects]\nId 1=10\nName 1=Good\nOutPath 1=" + folder +
           "\nCompileCmd 1=sh -c \"echo built > good.txt\"\nCompiled 1=" + folder +
           "/good.txt\nId 2=20\nName 2=Bad\nOutPath 2=" + folder +
           "\nCompileCmd 2=sh -c \"exit 3\"\nCompiled 2=" + folder +
           "/bad.txt\n[Users]\nId 1=100\nLogin 1=anna\nPassword 1=" + ServerConfig::HashPassword("secret") +
           "\nName 1=Anna\n[Rights]\n100-10=1\n100-20=1\n";
}

} // namespace

class TestMetrics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void countsAfterKnownBuilds();
    void histogramsAndEscapedLabels();

private:
    // A member rather than a local, so that it outlives the runtime that is given its address.
    RecordingSink m_sink;
};

void TestMetrics::initTestCase()
{
    if (!HaveParser())
        RYX_SKIP_MISSING_TOOL("python3-prometheus-client for /usr/bin/python3 (scripts/setup installs it)");
}

void TestMetrics::countsAfterKnownBuilds()
{
    // Declared before the runtime, so it is destroyed after it: the folder is still there while
    // the runtime goes down.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    CServerRuntime runtime;
    runtime.SetProgramFolder(dir.path());
    runtime.SetSettingsPath(dir.filePath(QStringLiteral("RyxServer.ini")));
    runtime.SetEventSink(&m_sink);
    RecordingNotice notice;
    runtime.SetNotice(&notice);
    quint16 port = 0;
    bool listening = false;
    // Another process may take the free port before Listen gets it. Each attempt therefore picks a
    // new port, writes it to the settings file and loads that file again before listening.
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        port = FreePort();
        QVERIFY(WriteFile(dir.filePath(QStringLiteral("RyxServer.ini")), Settings(port, dir.path())));
        QVERIFY(runtime.Load().Ok());
        listening = runtime.Listen().Ok();
    }
    QVERIFY(listening);

    // This client stays connected to the end of the test, so its connection counts beside the
    // second one, and its wrong password is the single login failure expected below.
    FramedClient bad;
    QVERIFY(bad.Connect(port));
    bad.Send("LOGIN anna");
    bad.Send("PASSW wrong");
    QCOMPARE(bad.Take(2), QByteArrayList({"WPASS !", "ERRAUTH"}));

    FramedClient client;
    QVERIFY(client.Connect(port));
    client.Send("LOGIN anna");
    client.Send("PASSW secret");
    QVERIFY(client.Until("EPRJLIST").endsWith("EPRJLIST"));
    // Waiting for "BUILDEND" each time runs the builds one after another. Good twice and Bad once
    // make 2 built, 1 failed and 3 durations.
    for (const char* project : {"Good", "Bad", "Good"}) {
        client.Send(QByteArray("BUILD ") + project);
        QVERIFY(client.Until("BUILDEND").endsWith("BUILDEND"));
    }
    // Both connections are counted once the listener has seen them.
    QTRY_COMPARE(runtime.Parts().metrics.Connections(), 2);
    // "BUILDEND" goes out just before the build thread leaves the running builds.
    QTRY_COMPARE(runtime.Parts().builds.Running(), 0);

    QString error;
    const QMap<QString, double> samples = Parse(PrometheusText(runtime.Parts()), &error);
    QVERIFY2(!samples.isEmpty(), qPrintable(error));
    // The +Inf bucket takes in every observation, so it must equal the histogram's count of 3. The
    // queue wait is also counted for builds that had nothing to wait for.
    Expect(samples, {
                        {"ryx_builds_total{project=Good,result=built}", 2},
                        {"ryx_builds_total{project=Bad,result=failed}", 1},
                        {"ryx_build_duration_seconds_count{}", 3},
                        {"ryx_build_duration_seconds_bucket{le=+Inf}", 3},
                        {"ryx_build_queue_wait_seconds_count{}", 3},
                        {"ryx_builds_running{}", 0},
                        {"ryx_builds_queued{}", 0},
                        {"ryx_connections{}", 2},
                        {"ryx_login_failures_total{}", 1},
                    });
    // Stops here if Expect failed, since its macros returned only from Expect.
    if (QTest::currentTestFailed())
        return;
    // The start time is in seconds since the epoch. A value in milliseconds would lie far beyond
    // the current time and fail the upper limit; the second check wants a start within the last
    // ten minutes.
    const double started = samples.value(QStringLiteral("ryx_start_time_seconds{}"));
    QVERIFY(started > 0 && started <= double(QDateTime::currentSecsSinceEpoch()));
    QVERIFY(double(QDateTime::currentSecsSinceEpoch()) - started < 600);
}

void TestMetrics::histogramsAndEscapedLabels()
{
    // Filled directly, without a server, so that the durations and waits are exact and the buckets
    // can be worked out by hand.
    ServerMetrics metrics;
    // The quote, the backslash and the line break must each be escaped in the text for the parser
    // to give back this same name.
    metrics.BuildEnded("we \"quote\" \\ and\nbreak", "built", 0.5);
    metrics.BuildEnded("p", "failed", 3);
    metrics.BuildEnded("p", "failed", 9000); // beyond the last bound: +Inf only
    // The argument is the wait in the queue in seconds. 61 lies just past the bound of 60, so it
    // first counts in the bucket for 120.
    metrics.BuildStarted(0);
    metrics.BuildStarted(61);

    QString error;
    // The three numbers come back below as the running builds, the queued builds and the login
    // failures.
    const QMap<QString, double> samples = Parse(metrics.Text(1, 2, 7), &error);
    QVERIFY2(!samples.isEmpty(), qPrintable(error));
    // Buckets are cumulative. Of 0.5, 3 and 9000 seconds, the first counts from le=1 and the
    // second from le=5, so the count stays 2 up to le=7200 and reaches 3 only at +Inf. The sum is
    // 0.5 + 3 + 9000 = 9003.5.
    Expect(samples, {
                        {"ryx_builds_total{project=we \"quote\" \\ and\nbreak,result=built}", 1},
                        {"ryx_builds_total{project=p,result=failed}", 2},
                        {"ryx_build_duration_seconds_bucket{le=1}", 1},
                        {"ryx_build_duration_seconds_bucket{le=5}", 2},
                        {"ryx_build_duration_seconds_bucket{le=7200}", 2},
                        {"ryx_build_duration_seconds_bucket{le=+Inf}", 3},
                        {"ryx_build_duration_seconds_sum{}", 9003.5},
                        {"ryx_build_queue_wait_seconds_bucket{le=1}", 1},
                        {"ryx_build_queue_wait_seconds_bucket{le=60}", 1},
                        {"ryx_build_queue_wait_seconds_bucket{le=120}", 2},
                        {"ryx_builds_running{}", 1},
                        {"ryx_builds_queued{}", 2},
                        {"ryx_login_failures_total{}", 7},
                    });
    if (QTest::currentTestFailed())
        return;
}

QTEST_MAIN(TestMetrics)
#include "tst_metrics.moc"
