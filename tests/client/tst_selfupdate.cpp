// Self-update: the offer, the download into RyxClient.$$$, the checks before the swap and the swap.
#include "clienttestsupport.h"

#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "client/core/clientversion.h"
#include "client/core/selfupdate.h"
#include "common/net/protocol.h"
#include "common/util/updatesignature.h"
#include "common/util/utils.h"
#include "support/files.h"
#include "support/versionrecord.h"
#include "support/windowed.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace ryx;
using namespace ryx::test;

Q_DECLARE_METATYPE(ryx::RunOutcome)

namespace {

// A program body carrying a version record with build `build`.
QByteArray ProgramBody(int build, int padding = 700)
{
    QByteArray body(padding, '\x90');
    body += ClientVersionRecord(build);
    body += QByteArray(123, '\0');
    return body;
}

// Fails the rename that puts the download in place, as a full or read-only folder would.
int FailSecondRename(const char* from, const char* to)
{
    if (QByteArray(from).endsWith(".$$$")) {
        // The failure text is built from errno, so a plain -1 would leave the test with a stale
        // reason.
        errno = EACCES;
        return -1;
    }
    return std::rename(from, to);
}

// Read, write and run for the owner, read and run for the group. The group bits are there so that
// a swap which copied the old program's mode would be noticed.
constexpr QFile::Permissions RunPermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                              QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup;
constexpr QFile::Permissions OwnerRun = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions OthersAll =
    QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

// The owner's and everybody else's bits of `path`.
QFile::Permissions ModeBits(const QString& path)
{
    return QFile::permissions(path) & (OwnerRun | OthersAll);
}

} // namespace

// The members used here but not declared, such as m_core, m_server, m_ui, m_sink and m_config,
// come from CoreFixture. Most wire tests follow one pattern: connect, let m_server send, wait for
// the client's answers in m_server->received, then look at the boxes and stops in m_ui, the lines
// in m_sink and the files in Folder(). Where silence is expected, an "ERRCMD marker" sent last
// shows that all before it has been handled.
class TestSelfUpdate : public CoreFixture
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void verifyDownload_data();
    void verifyDownload();
    void swapKeepsBackupAndRunPermission();
    void secondSwapReplacesOlderBackup();
    void swapWithoutProgramFileFails();
    void failedSecondRenameRestoresProgram();

    void offer_data();
    void offer();
    void checkByHandLastsUntilADownload_data();
    void checkByHandLastsUntilADownload();
    void fullDownloadOverTheWire();
    void updateFilesAreOwnerOnly();
    void downloadOfAnotherBuildIsRefused();
    void chunkWithoutBytesFailsAtOnce_data();
    void chunkWithoutBytesFailsAtOnce();
    void unsolicitedOfferInAnUnattendedRun();
    void signatureDecides_data();
    void signatureDecides();
    void addressIsNotOpenedWithAnUpdateKey();
    void downloadBeyondTheOfferStops();
    void lostConnectionClosesTheDownload();
    void windowedDownload();
    void windowedDownloadRefused_data();
    void windowedDownloadRefused();
    void windowedDownloadNotAskedFor();
    void olderDialogueOnlyForAnAgreedOffer();

private:
    // Goes through OfferWindowed() and then refuses the windowed way, which leaves the client in
    // the older dialogue, ready for SendBody(). `body` is used for its size only; nothing of it is
    // sent yet.
    void Offer(const QByteArray& body, int build);
    // Offers `body` as build `build` and waits for the windowed download's request (QTRY).
    void OfferWindowed(const QByteArray& body, int build);
    void SendBody(const QByteArray& body);
};

// QtTest calls this before each test function and again before each data row, so rows do not build
// on one another.
void TestSelfUpdate::init()
{
    SetUp();
}

void TestSelfUpdate::cleanup()
{
    TearDown();
}

// `sizeChange` is added to the real size to get the offered one, and `refusal` is a fragment the
// answer must contain. An empty `refusal` means the program is accepted.
void TestSelfUpdate::verifyDownload_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("offeredBuild");
    QTest::addColumn<int>("sizeChange");
    QTest::addColumn<int>("runningBuild");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("the offered program") << ProgramBody(99) << 99 << 0 << 10 << QString();
    // The offer is raised by one byte instead of the file being cut, so the version record stays
    // whole and only the size can be the reason.
    QTest::newRow("one byte short") << ProgramBody(99) << 99 << 1 << 10 << "bytes";
    // Build 98 is newer than the running 10, so it is the difference from the offered 99 alone
    // that refuses it.
    QTest::newRow("another build") << ProgramBody(98) << 99 << 0 << 10 << "build 98";
    QTest::newRow("no version record") << QByteArray(900, 'x') << 99 << 0 << 10 << "no version record";
    // File and offer agree on build 10 and on the size; the refusal comes from the comparison with
    // the running build, which must be exceeded, not just equalled.
    QTest::newRow("the running build itself") << ProgramBody(10) << 10 << 0 << 10 << "not newer than";
    QTest::newRow("an older build") << ProgramBody(9) << 9 << 0 << 10 << "not newer than this client's build 10";
}

// VerifyDownloadedProgram() answers with an empty string for a good file and with the reason
// otherwise.
void TestSelfUpdate::verifyDownload()
{
    QFETCH(QByteArray, body);
    QFETCH(int, offeredBuild);
    QFETCH(int, sizeChange);
    QFETCH(int, runningBuild);
    QFETCH(QString, refusal);
    const QString path = Folder() + UpdateTempName;
    QVERIFY(WriteFile(path, body));
    const QString result = VerifyDownloadedProgram(path, offeredBuild, body.size() + sizeChange, runningBuild);
    if (refusal.isEmpty())
        QCOMPARE(result, QString());
    else
        QVERIFY2(result.contains(refusal), qPrintable(result));
    // A file that cannot be found must give a reason too, even with an expected size of 0, or an
    // absent download could pass as an empty one.
    QVERIFY(!VerifyDownloadedProgram(Folder() + "nothing.here", 99, 0, 10).isEmpty());
}

// The swap is two renames: RyxClient to RyxClient.bak, then RyxClient.$$$ to RyxClient. An empty
// result means both worked.
void TestSelfUpdate::swapKeepsBackupAndRunPermission()
{
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    // The download starts without a run permission, as the client creates it, so the swap has to
    // add the owner's.
    QVERIFY(WriteFile(Folder() + UpdateTempName, "new program", QFile::ReadOwner | QFile::WriteOwner));
    QCOMPARE(SwapInProgram(Folder()), QString());
    QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("new program"));
    QCOMPARE(ReadFile(Folder() + "RyxClient.bak"), QByteArray("old program"));
    QVERIFY(!QFile::exists(Folder() + UpdateTempName));
    // The new program keeps its owner's run permission, and only that.
    QCOMPARE(ModeBits(Folder() + "RyxClient"), OwnerRun);
}

// There is one backup, that of the program just replaced. A .bak from an earlier swap must neither
// block the rename nor survive it.
void TestSelfUpdate::secondSwapReplacesOlderBackup()
{
    QVERIFY(WriteFile(Folder() + "RyxClient", "running program", RunPermissions));
    QVERIFY(WriteFile(Folder() + "RyxClient.bak", "older backup"));
    QVERIFY(WriteFile(Folder() + UpdateTempName, "newest program"));
    QCOMPARE(SwapInProgram(Folder()), QString());
    QCOMPARE(ReadFile(Folder() + "RyxClient.bak"), QByteArray("running program"));
    QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("newest program"));
}

void TestSelfUpdate::swapWithoutProgramFileFails()
{
    // The program bears another name: the first rename fails and nothing is moved.
    QVERIFY(WriteFile(Folder() + UpdateTempName, "new program"));
    const QString failure = SwapInProgram(Folder());
    QVERIFY2(failure.startsWith("Cannot rename RyxClient to RyxClient.bak"), qPrintable(failure));
    // The system's reason is part of the message. ENOENT shows that it was the missing source that
    // failed, and comparing with strerror() keeps the test independent of the locale's wording.
    QVERIFY2(failure.contains(QString::fromLocal8Bit(std::strerror(ENOENT))), qPrintable(failure));
    // The download stays where it was: with no backup made, the second rename must not be tried.
    QVERIFY(QFile::exists(Folder() + UpdateTempName));
    QVERIFY(!QFile::exists(Folder() + "RyxClient"));
}

// Covers the one moment in which no file is called RyxClient: the old program is already moved to
// .bak and the new one cannot take its place. The first rename has to be undone, otherwise the
// user is left without a program.
void TestSelfUpdate::failedSecondRenameRestoresProgram()
{
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    QVERIFY(WriteFile(Folder() + UpdateTempName, "new program"));
    const QString failure = SwapInProgram(Folder(), FailSecondRename);
    QVERIFY2(failure.startsWith("Cannot rename RyxClient.$$$ to RyxClient"), qPrintable(failure));
    QVERIFY2(failure.contains(QString::fromLocal8Bit(std::strerror(EACCES))), qPrintable(failure));
    QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("old program"));
    // No .bak is left, so the old program was moved back and not merely copied.
    QVERIFY(!QFile::exists(Folder() + "RyxClient.bak"));
}

// The running build is 10 in these rows. An offer reads "CLIVER build:size", then an optional
// <SU>, then "URL:" with an address that may be empty. `sent` lists what the client sends in
// order, `boxes` its message boxes, `lines` what it writes to the sink.
void TestSelfUpdate::offer_data()
{
    QTest::addColumn<bool>("byHand");
    QTest::addColumn<int>("autoUpdate");
    QTest::addColumn<QByteArray>("offer");
    QTest::addColumn<QList<QByteArray>>("sent");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QStringList>("lines");
    using Sent = QList<QByteArray>;
    const QString latest = "No need to update client, You have latest version";
    const QStringList unverified{"Updates are not verified: no UpdateKey is set in RyxClient.ini"};
    // A bare literal streamed into a row becomes a QString, so columns of type QByteArray need
    // their values spelled out as such.
    QTest::newRow("by hand, own build") << true << 0 << QByteArray("CLIVER 10:5000 <SU> URL:") << Sent{"CHKUPDT"}
                                        << QStringList{latest} << QStringList{} << QStringList{};
    // Compared as text, "3" would sort after "10" and count as newer; as a number it does not.
    QTest::newRow("by hand, lower build") << true << 0 << QByteArray("CLIVER 3:5000 <SU> URL:") << Sent{"CHKUPDT"}
                                          << QStringList{latest} << QStringList{} << QStringList{};
    QTest::newRow("automatic, own build says nothing") << false << 1 << QByteArray("CLIVER 10:5000 <SU> URL:") << Sent{}
                                                       << QStringList{} << QStringList{} << QStringList{};
    // Asking by hand is agreement enough: the download starts although AutoUpdate is 0. The line
    // about the missing UpdateKey comes with each download that begins here.
    QTest::newRow("by hand, newer with <SU> downloads")
        << true << 0 << QByteArray("CLIVER 11:5000 <SU> URL:") << Sent{"CHKUPDT", "GETCLIENTW"} << QStringList{}
        << QStringList{} << unverified;
    QTest::newRow("automatic with auto update, newer with <SU> downloads")
        << false << 1 << QByteArray("CLIVER 11:5000 <SU> URL:") << Sent{"GETCLIENTW"} << QStringList{} << QStringList{}
        << unverified;
    QTest::newRow("automatic without auto update only tells")
        << false << 0 << QByteArray("CLIVER 11:5000 <SU> URL:") << Sent{} << QStringList{} << QStringList{}
        << QStringList{"New Client module available !"};
    // The address itself holds colons, so it must be taken whole from behind "URL:" and not split
    // at the next one.
    QTest::newRow("newer without <SU> opens the address")
        << true << 0 << QByteArray("CLIVER 12:0  URL:http://example.org/get:it") << Sent{"CHKUPDT"} << QStringList{}
        << QStringList{"http://example.org/get:it"} << QStringList{};
    QTest::newRow("newer without <SU> or address does nothing")
        << true << 0 << QByteArray("CLIVER 12:0") << Sent{"CHKUPDT"} << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("build numbers compare as numbers")
        << false << 1 << QByteArray("CLIVER 100:5000 <SU> URL:") << Sent{"GETCLIENTW"} << QStringList{} << QStringList{}
        << unverified;
}

// Rows with `byHand` false send no request first: the client then treats the offer as the answer
// to an automatic check, and what happens depends on AutoUpdate.
void TestSelfUpdate::offer()
{
    QFETCH(bool, byHand);
    QFETCH(int, autoUpdate);
    QFETCH(QByteArray, offer);
    QFETCH(QList<QByteArray>, sent);
    m_config.AutoUpdate = autoUpdate;
    Connect();
    // Connecting may write lines of its own; they are dropped so that the comparison at the end
    // can be exact.
    m_sink->lines.clear();
    if (byHand)
        m_core->OnCheckUpdate();
    m_server->Send(offer);
    m_server->Send("ERRCMD marker"); // handled after the offer: everything it caused is done
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    // The marker's own line would otherwise count against the expected ones.
    m_sink->lines.removeAll("Server did not recognize command marker");
    // The marker proves that the client has acted, but its messages still have to travel to the
    // server, hence a waiting comparison here and plain ones for the boxes and lines.
    QTRY_COMPARE(m_server->received, sent);
    QTEST(m_ui->MessageTexts(), "boxes");
    QTEST(m_ui->addresses, "addresses");
    QTEST(m_sink->lines, "lines");
}

// The client remembers that a check was made by hand beyond its first answer. The rows follow that
// memory through later automatic checks until a download starts.
void TestSelfUpdate::checkByHandLastsUntilADownload_data()
{
    QTest::addColumn<QList<QByteArray>>("replies"); // the server's, after one check by hand
    QTest::addColumn<QList<QByteArray>>("sent");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("lines");
    using Texts = QList<QByteArray>;
    const QString latest = "No need to update client, You have latest version";
    const QByteArray own = "CLIVER 10:5000 <SU> URL:";
    const QByteArray newer = "CLIVER 11:5000 <SU> URL:";
    // The end of a project list sends the automatic check.
    const Texts list{"PRJLIST", "EPRJLIST"};
    const QString unverified = "Updates are not verified: no UpdateKey is set in RyxClient.ini";
    // Trace: the check by hand sends the first CHKUPDT and its answer shows a box. The end of the
    // project list sends the second CHKUPDT, and the same answer shows the box again, which a
    // purely automatic check would not do.
    QTest::newRow("the next check's answer counts as asked by hand")
        << Texts{own} + list + Texts{own} << Texts{"CHKUPDT", "CHKUPDT"} << QStringList{latest, latest}
        << QStringList{};
    // The second check is automatic and AutoUpdate is 0, so without the remembered request build
    // 11 would only be announced and no GETCLIENTW sent.
    QTest::newRow("so its newer offer is taken without AutoUpdate")
        << Texts{own} + list + Texts{newer} << Texts{"CHKUPDT", "CHKUPDT", "GETCLIENTW"} << QStringList{latest}
        << QStringList{unverified};
    // Once UPDSTART has been answered with UPDREADY, the two later checks are plain automatic
    // ones: the answer with the own build shows no box, and the newer offer is only told of.
    QTest::newRow("a download started ends the check by hand")
        << Texts{newer, "UPDSTART RyxClient.exe"} + list + Texts{own} + list + Texts{newer}
        << Texts{"CHKUPDT", "GETCLIENTW", "UPDREADY", "CHKUPDT", "CHKUPDT"} << QStringList{}
        << QStringList{unverified, "New Client module available !"};
    // An offer that answers no check is taken as an automatic check's answer, never by hand.
    QTest::newRow("an offer not asked for is no answer by hand")
        << Texts{own, own, newer} << Texts{"CHKUPDT"} << QStringList{latest}
        << QStringList{"New Client module available !"};
}

void TestSelfUpdate::checkByHandLastsUntilADownload()
{
    QFETCH(QList<QByteArray>, replies);
    m_config.AutoUpdate = 0;
    Connect();
    m_sink->lines.clear();
    m_core->OnCheckUpdate();
    // The replies go out without waiting for the client's messages in between. The connection
    // keeps their order, so the client still handles them one after another, and its own messages
    // are compared as one list at the end.
    for (const QByteArray& reply : replies)
        m_server->Send(reply);
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    m_sink->lines.removeAll("Server did not recognize command marker");
    QFETCH(QList<QByteArray>, sent);
    QTRY_COMPARE(m_server->received, sent);
    QTEST(m_ui->MessageTexts(), "boxes");
    QTEST(m_sink->lines, "lines");
}

// Needs a connected client without an UpdateKey; with one the client sends GETSIG as well and the
// comparison below fails. The check is made by hand so that the offer is taken whatever AutoUpdate
// says.
void TestSelfUpdate::OfferWindowed(const QByteArray& body, int build)
{
    m_core->OnCheckUpdate();
    // The offered size is that of `body`. The client holds the download to it, so a test that
    // wants a mismatch passes a different body here than it sends later.
    m_server->Send("CLIVER " + QByteArray::number(build) + ":" + QByteArray::number(body.size()) + " <SU> URL:");
    QTRY_COMPARE(m_server->received, (QList<QByteArray>{"CHKUPDT", "GETCLIENTW"}));
    // Emptied after each step, so that the next comparison sees only what the next step caused.
    m_server->received.clear();
}

void TestSelfUpdate::Offer(const QByteArray& body, int build)
{
    OfferWindowed(body, build);
    // A failed QTRY_COMPARE returns from the helper only, not from its caller. Without this check
    // the dialogue would go on after a step that never happened.
    if (QTest::currentTestFailed())
        return;
    // An older server: the windowed download is refused, the client asks the older way.
    m_server->Send("ERRCMD GETCLIENTW");
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"GETCLIENT"});
    m_server->received.clear();
    m_server->Send("UPDSTART RyxClient.exe");
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"UPDREADY"});
    m_server->received.clear();
    // By the time UPDREADY arrives the client has already created the file for the download.
    QVERIFY(QFile::exists(Folder() + UpdateTempName));
}

// Sends `body` in chunks of 256 bytes, each after the client's "UPDP-OK", then "UPDEND".
void TestSelfUpdate::SendBody(const QByteArray& body)
{
    // Stop and wait: each chunk goes out only after the one before it was acknowledged, and UPDEND
    // after the last acknowledgement. The last chunk may be shorter than the others.
    for (qsizetype at = 0; at < body.size(); at += proto::ChunkBytes) {
        const QByteArray part = body.mid(at, proto::ChunkBytes);
        QByteArray text(part.size() * 2 + 1, '\0');
        // The last argument is false at offset 0, true at 256, false at 512 and so on, so a body
        // of more than one chunk is sent with both of its values.
        const int n = proto::EncodeChunk(reinterpret_cast<const unsigned char*>(part.constData()), int(part.size()),
                                         text.data(), at % 512 != 0);
        // The buffer has room for two characters per byte and one more. The encoded text can be
        // shorter, so it is cut to the length returned.
        text.truncate(n);
        m_server->Send("UPDP " + text);
        QTRY_COMPARE(m_server->received, QList<QByteArray>{"UPDP-OK"});
        m_server->received.clear();
    }
    m_server->Send("UPDEND");
}

// The older dialogue from offer to swap. The body is over 723 bytes, so it takes at least three
// chunks, the last of them not a full one.
void TestSelfUpdate::fullDownloadOverTheWire()
{
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    Connect();
    const QByteArray body = ProgramBody(57, 600);
    Offer(body, 57);
    SendBody(body);
    QTRY_COMPARE(m_ui->MessageTexts(), QStringList{"Update finished successfully.\r\nPlease restart program !"});
    QCOMPARE(ReadFile(Folder() + "RyxClient"), body);
    QCOMPARE(ReadFile(Folder() + "RyxClient.bak"), QByteArray("old program"));
    QCOMPARE(ModeBits(Folder() + "RyxClient"), OwnerRun);
    // Counts decoded bytes, not the characters of the chunks on the wire.
    QCOMPARE(m_core->UpdateBytes(), qint64(body.size()));
}

// Permissions are tightened at both ends: on the file being written, before any byte arrives, and
// on both programs after the swap.
void TestSelfUpdate::updateFilesAreOwnerOnly()
{
    // A program open to all, and a download left behind by an earlier run that anybody may write.
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(WriteFile(Folder() + UpdateTempName, "stale download", OwnerRun | OthersAll));
    Connect();
    const QByteArray body = ProgramBody(57, 300);
    Offer(body, 57);
    // The stale file's open mode must not carry over. If it did, others could write to the
    // download between its check and the swap.
    QCOMPARE(ModeBits(Folder() + UpdateTempName), QFile::ReadOwner | QFile::WriteOwner);
    // The stale content has to go as well; bytes left from it would mix with the new ones.
    QCOMPARE(QFileInfo(Folder() + UpdateTempName).size(), 0);
    SendBody(body);
    QTRY_COMPARE(m_ui->MessageTexts(), QStringList{"Update finished successfully.\r\nPlease restart program !"});
    QCOMPARE(ReadFile(Folder() + "RyxClient"), body);
    QCOMPARE(ModeBits(Folder() + "RyxClient"), OwnerRun);
    // The old program could be read and run by group and others; as a backup it keeps only the
    // owner's bits.
    QCOMPARE(ModeBits(Folder() + "RyxClient.bak"), OwnerRun);
}

void TestSelfUpdate::downloadOfAnotherBuildIsRefused()
{
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    Connect();
    // In an UpdateRun the outcome is also reported as a stop, which gives the test a definite end
    // to wait for.
    m_core->SetRunMode(RunMode::UpdateRun);
    const QByteArray body = ProgramBody(40);
    // The body passed for the offer is the one sent, so the size agrees and only the build number
    // differs.
    Offer(body, 41); // the offer says 41, the file is 40
    SendBody(body);
    QTRY_COMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::UpdateFailed});
    QCOMPARE(m_ui->messages.size(), 1);
    QVERIFY2(m_ui->messages[0].text.contains("build 40"), qPrintable(m_ui->messages[0].text));
    QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("old program"));
    QVERIFY(!QFile::exists(Folder() + "RyxClient.bak"));
    // A refused download is deleted, and the program was never moved, so no backup exists either.
    QVERIFY(!QFile::exists(Folder() + UpdateTempName));
}

void TestSelfUpdate::chunkWithoutBytesFailsAtOnce_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::newRow("empty chunk") << QByteArray("UPDP ");
    // The chunk is not empty as text but decodes to no bytes, so testing the length of the message
    // alone would not catch it.
    QTest::newRow("mode markers only") << QByteArray("UPDP _^_^");
}

void TestSelfUpdate::chunkWithoutBytesFailsAtOnce()
{
    QFETCH(QByteArray, chunk);
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    Connect();
    m_core->SetRunMode(RunMode::UpdateRun);
    Offer(ProgramBody(57), 57);
    // A good chunk first, the two bytes 41 and 42 in hex, so that the failure comes in the middle
    // of a running download.
    m_server->Send("UPDP 4142");
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"UPDP-OK"});
    m_server->received.clear();
    // No "UPDP-OK" would ever bring another chunk: the run ends now, not at an idle timeout.
    m_server->Send(chunk);
    QTRY_COMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::UpdateFailed});
    QVERIFY2(m_ui->MessageTexts().value(0).contains("a chunk without bytes"),
             qPrintable(m_ui->MessageTexts().join('|')));
    QVERIFY(!QFile::exists(Folder() + UpdateTempName));
    // What the server sends after it belongs to the failed download and is dropped.
    m_server->Send("UPDP 4344");
    m_server->Send("UPDEND");
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    // The chunk sent after the failure got no "UPDP-OK", and UPDEND brought neither a second box
    // nor a swap.
    QVERIFY(m_server->received.isEmpty());
    QCOMPARE(m_ui->messages.size(), 1);
    QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("old program"));
}

// With AutoRun set, even AutoUpdate does not make the client take an offer it did not ask for. The
// same offer without AutoRun is downloaded, as a row of offer_data() shows.
void TestSelfUpdate::unsolicitedOfferInAnUnattendedRun()
{
    m_config.AutoUpdate = 1;
    m_config.AutoRun = 1;
    Connect();
    m_server->Send("CLIVER 11:5000 <SU> URL:");
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    QVERIFY(m_sink->lines.contains("Server offered a client that was not asked for: ignored"));
    QVERIFY(m_server->received.isEmpty());
}

// The limit is checked as chunks arrive, not only at UPDEND, so a server that keeps sending cannot
// fill the disk.
void TestSelfUpdate::downloadBeyondTheOfferStops()
{
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    Connect();
    m_core->SetRunMode(RunMode::UpdateRun);
    const QByteArray body = ProgramBody(57, 300);
    Offer(body.left(256), 57); // offers fewer bytes than it sends
    // The first chunk brings exactly the 256 bytes offered and must still be accepted. The two
    // bytes of the next one make 258 and end the download.
    m_server->Send("UPDP " + body.left(256).toHex().toUpper());
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"UPDP-OK"});
    m_server->received.clear();
    m_server->Send("UPDP 4142");
    QTRY_COMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::UpdateFailed});
    QVERIFY2(m_ui->messages.value(0).text.contains("more than the 256 bytes"),
             qPrintable(m_ui->MessageTexts().join('|')));
    m_server->Send("UPDEND");
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    QVERIFY(m_server->received.isEmpty());
    QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("old program"));
}

// True when one of this process's descriptors names `path`.
static bool IsOpenInThisProcess(const QString& path)
{
    // The links point to resolved paths, so a symbolic link in the temporary folder's path has to
    // be resolved before comparing.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir::System is included because descriptors of sockets and pipes have link targets that are
    // no existing files.
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(fds.filePath(fd)) == target)
            return true;
    }
    return false;
}

void TestSelfUpdate::lostConnectionClosesTheDownload()
{
    Connect();
    Offer(ProgramBody(57), 57);
    m_server->Send("UPDP 4142");
    QTRY_COMPARE(m_server->received, QList<QByteArray>{"UPDP-OK"});
    QVERIFY(IsOpenInThisProcess(Folder() + UpdateTempName));
    // Destroying the server drops the connection in the middle of the download.
    m_server.reset();
    QTRY_VERIFY(m_sink->lines.contains("Connection closed"));
    QVERIFY(!IsOpenInThisProcess(Folder() + UpdateTempName));
    QVERIFY(!QFile::exists(Folder() + UpdateTempName));

    // A later download in the same run starts afresh, on a new connection.
    m_server = std::make_unique<FrameServer>();
    // The new server listens on its own port, so the configuration has to follow before the client
    // connects again.
    m_config.Port = m_server->Port();
    QVERIFY(m_core->OnConnectServer());
    // The client's first messages on the new connection must have arrived before they are cleared;
    // coming later, they would upset the exact comparison in OfferWindowed().
    QTRY_VERIFY(!m_server->received.isEmpty());
    m_server->received.clear();
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    const QByteArray body = ProgramBody(58);
    Offer(body, 58);
    // The two bytes written before the connection was lost are not part of the new download.
    QCOMPARE(QFileInfo(Folder() + UpdateTempName).size(), 0);
    SendBody(body);
    // It is the only box of the whole run: losing the connection during the download puts up none.
    QTRY_COMPARE(m_ui->MessageTexts(), QStringList{"Update finished successfully.\r\nPlease restart program !"});
    QCOMPARE(ReadFile(Folder() + "RyxClient"), body);
    // Two downloads in one run: said once.
    QCOMPARE(m_sink->lines.count("Updates are not verified: no UpdateKey is set in RyxClient.ini"), 1);
}

// The keys and signatures are made anew in each run, so the rows carry placeholders in braces
// which signatureDecides() fills in.
void TestSelfUpdate::signatureDecides_data()
{
    QTest::addColumn<QByteArray>("updateKey"); // "{key}": the signing key's public half
    QTest::addColumn<QByteArray>("answer");    // the server's answer to "GETSIG"; "{signature}" of the body
    QTest::addColumn<bool>("swapped");
    QTest::addColumn<bool>("windowed"); // the windowed download, else the older dialogue
    // The signature decides on either way of downloading.
    for (const bool windowed : {false, true}) {
        // Returns a pointer so that each row can be written as *row(...) << ...; the way of
        // downloading goes into the name, as rows are told apart by it.
        const auto row = [windowed](const char* name) {
            return &QTest::addRow("%s, %s", name, windowed ? "windowed" : "older dialogue");
        };
        *row("signed by the key") << QByteArray("{key}") << QByteArray("UPDSIG {signature}") << true << windowed;
        *row("signature in lower case") << QByteArray("{key}") << QByteArray("UPDSIG {lower}") << true << windowed;
        *row("unsigned") << QByteArray("{key}") << QByteArray("UPDSIG") << false << windowed;
        *row("an older server") << QByteArray("{key}") << QByteArray("ERRCMD GETSIG") << false << windowed;
        *row("a signature of other bytes") << QByteArray("{key}") << QByteArray("UPDSIG {other}") << false << windowed;
        *row("a signature that is no hex") << QByteArray("{key}") << QByteArray("UPDSIG xyz") << false << windowed;
    }
    // The signature itself is good here. A key that cannot be read must refuse the update, not
    // switch the check off as an empty UpdateKey does.
    QTest::newRow("an UpdateKey that is no key")
        << QByteArray("not a key") << QByteArray("UPDSIG {signature}") << false << true;
}

// Sends a faultless download in each row, so that only the key and the answer to GETSIG can decide
// the outcome.
void TestSelfUpdate::signatureDecides()
{
    QFETCH(QByteArray, updateKey);
    QFETCH(QByteArray, answer);
    QFETCH(bool, swapped);
    QFETCH(bool, windowed);
    const QByteArray body = ProgramBody(57, windowed ? 10000 : 600);
    QByteArray secretKey;
    QByteArray publicKey;
    QVERIFY(MakeUpdateKeyPair(&secretKey, &publicKey));
    QString error;
    QVERIFY(WriteFile(Folder() + "signed.bin", body));
    const QByteArray signature = SignFile(Folder() + "signed.bin", secretKey, &error).toHex().toUpper();
    // One more byte, signed with the same key: a genuine signature, only not of the file that is
    // downloaded.
    QVERIFY(WriteFile(Folder() + "other.bin", body + "x"));
    const QByteArray other = SignFile(Folder() + "other.bin", secretKey, &error).toHex().toUpper();
    QVERIFY2(!signature.isEmpty() && !other.isEmpty(), qPrintable(error));
    // The lower-case form must be accepted too, since hex digits mean the same in either case.
    answer.replace("{signature}", signature).replace("{lower}", signature.toLower()).replace("{other}", other);
    CopyCut(m_config.UpdateKey, updateKey.replace("{key}", publicKey.toHex()).constData(), sizeof m_config.UpdateKey);

    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    Connect();
    m_core->SetRunMode(RunMode::UpdateRun);
    m_core->OnCheckUpdate();
    m_server->Send("CLIVER 57:" + QByteArray::number(body.size()) + " <SU> URL:");
    // With an UpdateKey set the signature is asked for before the download. This holds for the
    // unreadable key as well.
    QTRY_COMPARE(m_server->received, (QList<QByteArray>{"CHKUPDT", "GETSIG", "GETCLIENTW"}));
    m_server->received.clear();
    // The answer arrives before the first byte of the program, so the client has to keep it until
    // the download is complete.
    m_server->Send(answer);
    if (windowed) {
        for (const QByteArray& message : WindowedMessages(body))
            m_server->Send(message);
    } else {
        // Refusing GETCLIENTW sends the client to the older dialogue, as in Offer(). That helper
        // cannot be used here because it does not expect GETSIG.
        m_server->Send("ERRCMD GETCLIENTW");
        QTRY_COMPARE(m_server->received, QList<QByteArray>{"GETCLIENT"});
        m_server->received.clear();
        m_server->Send("UPDSTART RyxClient.exe");
        QTRY_COMPARE(m_server->received, QList<QByteArray>{"UPDREADY"});
        m_server->received.clear();
        SendBody(body);
    }
    QTRY_COMPARE(m_ui->stops.size(), 1);
    // True of both outcomes: an accepted download was renamed to RyxClient, a refused one deleted.
    QVERIFY(!QFile::exists(Folder() + UpdateTempName));
    // The notice is for clients without a key; with one set it must not appear, not even when the
    // key is unreadable.
    QVERIFY(!m_sink->lines.contains("Updates are not verified: no UpdateKey is set in RyxClient.ini"));
    if (swapped) {
        QCOMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::Updated});
        QCOMPARE(ReadFile(Folder() + "RyxClient"), body);
    } else {
        QCOMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::UpdateFailed});
        // Each way of lacking a good signature ends in the same message: none sent, an unknown
        // command, other bytes, bad hex or a bad key.
        QVERIFY2(m_ui->MessageTexts().value(0).contains("the update is not signed by the expected key"),
                 qPrintable(m_ui->MessageTexts().join('|')));
        QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("old program"));
        QVERIFY(!QFile::exists(Folder() + "RyxClient.bak"));
    }
}

// An address in an offer leads to a program that nobody checks. With an UpdateKey set the client
// therefore writes a line instead of opening it.
void TestSelfUpdate::addressIsNotOpenedWithAnUpdateKey()
{
    CopyCut(m_config.UpdateKey, QByteArray(64, 'a').constData(), sizeof m_config.UpdateKey);
    Connect();
    m_core->OnCheckUpdate();
    m_server->Send("CLIVER 12:0  URL:http://example.org/RyxClient");
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    QVERIFY(m_ui->addresses.isEmpty());
    QCOMPARE(m_sink->lines
                 .filter("http://example.org/RyxClient is not opened: with UpdateKey set only a signed "
                         "download is taken")
                 .size(),
             1);
    // GETSIG is missing from the list on purpose: the offer has no <SU>, so there is no download
    // to ask a signature for.
    QCOMPARE(m_server->received, QList<QByteArray>{"CHKUPDT"});
}

// The windowed way from offer to swap, with its acknowledgements and the progress told to the
// front end. The server need not wait between chunks; the client acknowledges only now and then.
void TestSelfUpdate::windowedDownload()
{
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    Connect();
    m_core->SetRunMode(RunMode::UpdateRun);
    // Over 200000 bytes, so that several acknowledgements at 64 KiB steps are due before the one
    // for the end. The version record lies close to the end of the file.
    const QByteArray body = Patterned(200000) + ProgramBody(57, 10);
    OfferWindowed(body, 57);
    if (QTest::currentTestFailed())
        return;
    // All of it at once, as a window larger than the file lets the server send it.
    for (const QByteArray& message : WindowedMessages(body))
        m_server->Send(message);
    QTRY_COMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::Updated});
    QCOMPARE(ReadFile(Folder() + "RyxClient"), body);
    QCOMPARE(ReadFile(Folder() + "RyxClient.bak"), QByteArray("old program"));
    QVERIFY(!QFile::exists(Folder() + UpdateTempName));
    // An acknowledgement once 64 KiB more are written, at the end of a chunk, and one for the end.
    QTRY_VERIFY(m_server->received.contains("UPDWACK " + QByteArray::number(body.size())));
    qint64 acked = 0;
    for (const QByteArray& ack : std::as_const(m_server->received)) {
        QVERIFY2(ack.startsWith("UPDWACK "), ack.constData());
        // "UPDWACK " is eight characters long; what follows is the number of bytes written so far.
        const qint64 at = ack.mid(8).toLongLong();
        // An acknowledgement is either the final one or falls on a chunk boundary, at least
        // WindowAckBytes after the previous one and less than a chunk beyond that. The final one
        // is exempt, as the rest of the file can be any length.
        QVERIFY2(at == body.size() || (at - acked >= proto::WindowAckBytes &&
                                       at - acked < proto::WindowAckBytes + proto::WindowChunkBytes &&
                                       at % proto::WindowChunkBytes == 0),
                 ack.constData());
        acked = at;
    }
    // Without this the loop would also be content with the final acknowledgement alone.
    QVERIFY(m_server->received.size() >= 2);
    // The front end heard of the start, of bytes that only grew, and of the end, once.
    QVERIFY(m_ui->progress.size() >= 2);
    QCOMPARE(m_ui->progress.first().bytes, 0);
    QCOMPARE(m_ui->progress.last().bytes, body.size());
    int ends = 0;
    for (qsizetype i = 0; i < m_ui->progress.size(); ++i) {
        // The total is the offered size from the first report on, so a percentage can be shown at
        // once.
        QCOMPARE(m_ui->progress[i].total, body.size());
        QVERIFY(i == 0 || m_ui->progress[i].bytes >= m_ui->progress[i - 1].bytes);
        // `ended` adds 1 when true. Together with the check of the last entry, one end in all
        // means that nothing is reported after it.
        ends += m_ui->progress[i].ended;
    }
    QCOMPARE(ends, 1);
    QVERIFY(m_ui->progress.last().ended);
    // A chunk after the end belongs to the download just swapped in: no failure is told of it.
    m_server->Send(WindowChunk(body, 0));
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    QCOMPARE(m_ui->MessageTexts(), QStringList{"Update finished successfully.\r\nPlease restart program !"});
    QCOMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::Updated});
}

// Each row changes one thing in a faultless message list: the start at index 0, the chunks from
// index 1 and UPDWEND last. `said` is a fragment of the expected message, so a row cannot pass by
// failing for another reason.
void TestSelfUpdate::windowedDownloadRefused_data()
{
    QTest::addColumn<QByteArrayList>("messages"); // the server's, after the offer
    QTest::addColumn<QString>("said");
    const QByteArray body = Patterned(20000) + ProgramBody(57, 10);
    const QByteArrayList whole = WindowedMessages(body);
    // UPDWEND is at size - 1, so the last chunk is just before it.
    const qsizetype last = whole.size() - 2; // the last chunk
    QByteArrayList shorter = whole;
    shorter.removeAt(last);
    QByteArrayList longer = whole;
    // The extra chunk starts at body.size(), just where the client expects the next one. Its
    // offset is right, and only the size offered can refuse it.
    longer.insert(last + 1, WindowChunk(body + "tail", body.size()));
    QByteArrayList reordered = whole;
    // The second and third chunk change places, so the third one's offset arrives while the
    // second's is due.
    reordered.swapItemsAt(2, 3);
    // One letter of the third chunk's base64 turned into another: still base64, other bytes.
    QByteArrayList corrupted = whole;
    // The search starts at 20 to get past "UPDW", the offset and the blanks into the base64
    // itself. Length and alphabet stay right, so only the digest can tell.
    const qsizetype letter = corrupted[3].indexOf('A', 20);
    corrupted[3][letter] = 'B';
    QByteArrayList notBase64 = whole;
    notBase64[2][30] = '*';
    QByteArrayList otherSize = whole;
    // Announces one byte more than the offer did, which fails at the start, before any chunk is
    // looked at.
    otherSize[0] = WindowStart(body + "x");
    QByteArrayList noOffset = whole;
    noOffset[1] = "UPDW " + body.left(30).toBase64();
    QByteArrayList emptyChunk = whole;
    emptyChunk[1] = "UPDW 0 ";
    QByteArrayList otherDigest = whole;
    // Same size but other content: the start is accepted, and the mismatch shows only when the
    // whole file has been hashed.
    otherDigest[0] = WindowStart(Patterned(body.size()));
    // The older download's end or chunk inside a windowed one: its digest must still decide.
    QByteArrayList olderEnd = corrupted;
    // Built on the corrupted list, so that an UPDEND taken as a valid end would skip the digest
    // and let altered bytes through.
    olderEnd.last() = "UPDEND";
    QByteArrayList olderChunk = whole;
    olderChunk.insert(2, "UPDP 41424344");
    QByteArrayList olderStart = whole;
    olderStart.insert(2, "UPDSTART RyxClient.exe");
    // Kept apart for the rows that change only the offset or the base64 of this chunk. "UPDW " is
    // five characters, so the first blank from index 5 on is the one behind the offset.
    const QByteArray third = WindowChunk(body, 2 * proto::WindowChunkBytes);
    QByteArrayList offsetTooLarge = whole;
    // This is 2 to the power of 64, one more than an unsigned 64-bit number holds. It must be
    // refused as no offset at all, not wrapped around to 0.
    offsetTooLarge[3] = "UPDW 18446744073709551616" + third.mid(third.indexOf(' ', 5));
    QByteArrayList negativeOffset = whole;
    negativeOffset[3] = "UPDW -6096" + third.mid(third.indexOf(' ', 5));
    QByteArrayList paddingInside = whole;
    // Padding may stand only at the end of base64. A lenient decoder, as QByteArray::fromBase64()
    // is by default, skips over errors, so this row and the next ask for a strict one.
    paddingInside[3] = third.left(40) + "==" + third.mid(40);
    QByteArrayList blankInside = whole;
    blankInside[3] = third.left(40) + ' ' + third.mid(40);

    QTest::newRow("short") << shorter << "the transfer ended after";
    QTest::newRow("long") << longer << "more than the";
    QTest::newRow("reordered") << reordered << "where those from";
    QTest::newRow("a byte corrupted") << corrupted << "SHA-256 digest is not the one the server sent";
    QTest::newRow("the digest of other bytes") << otherDigest << "SHA-256 digest is not the one the server sent";
    QTest::newRow("not base64") << notBase64 << "not base64";
    QTest::newRow("a size that is not the offer") << otherSize << "were offered";
    QTest::newRow("a chunk without its offset") << noOffset << "without its offset";
    QTest::newRow("a chunk without bytes") << emptyChunk << "a chunk without bytes";
    // The size alone is not enough to start: without a digest there would be nothing to hold the
    // received bytes against.
    QTest::newRow("a start without its digest") << QByteArrayList{"UPDWSTART 20000", "UPDWEND"} << "not understood";
    // An end without a start is how the server says that it has no file to send.
    QTest::newRow("no file on the server") << QByteArrayList{"UPDWEND"} << "Server cannot send client exe body";
    QTest::newRow("chunks without a start") << whole.mid(1) << "no download was started";
    QTest::newRow("the older end of a windowed download")
        << olderEnd << "older download's messages came in the windowed one";
    QTest::newRow("an older chunk in a windowed download")
        << olderChunk << "older download's messages came in the windowed one";
    QTest::newRow("an older start in a windowed download")
        << olderStart << "older download's messages came in the windowed one";
    QTest::newRow("an offset past any number") << offsetTooLarge << "without its offset";
    QTest::newRow("a negative offset") << negativeOffset << "without its offset";
    QTest::newRow("padding inside the base64") << paddingInside << "not base64";
    QTest::newRow("a blank inside the base64") << blankInside << "not base64";
}

// All messages of a row are sent, also those after the one that fails. Exactly one stop and one
// box may come of it, so the rest must be dropped without a word.
void TestSelfUpdate::windowedDownloadRefused()
{
    QFETCH(QByteArrayList, messages);
    QFETCH(QString, said);
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    Connect();
    m_core->SetRunMode(RunMode::UpdateRun);
    // Has to be the same body as in windowedDownloadRefused_data(), where the messages were made:
    // the offer takes its size from here.
    const QByteArray body = Patterned(20000) + ProgramBody(57, 10);
    OfferWindowed(body, 57);
    if (QTest::currentTestFailed())
        return;
    for (const QByteArray& message : messages)
        m_server->Send(message);
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    QCOMPARE(m_ui->stops, QList<RunOutcome>{RunOutcome::UpdateFailed});
    QCOMPARE(m_ui->messages.size(), 1);
    QVERIFY2(m_ui->messages[0].text.contains(said), qPrintable(m_ui->messages[0].text));
    // The icon marks the message as an error, whatever the reason in its text.
    QCOMPARE(m_ui->messages[0].icon, ClientUi::Icon::Stop);
    QVERIFY(!QFile::exists(Folder() + UpdateTempName));
    QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("old program"));
    QVERIFY(!QFile::exists(Folder() + "RyxClient.bak"));
    // A download under way that fails says its end to the front end.
    if (!m_ui->progress.isEmpty())
        QVERIFY(m_ui->progress.last().ended);
}

// Faultless messages, but no check and no offer before them. The one box belongs to the start; the
// chunks and the end that follow add no further ones.
void TestSelfUpdate::windowedDownloadNotAskedFor()
{
    QVERIFY(WriteFile(Folder() + "RyxClient", "old program", RunPermissions));
    Connect();
    const QByteArray body = Patterned(20000) + ProgramBody(57, 10);
    // A download nobody asked for is refused at its start: nothing is written or acknowledged.
    for (const QByteArray& message : WindowedMessages(body))
        m_server->Send(message);
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    QCOMPARE(m_server->received, QList<QByteArray>{});
    QCOMPARE(m_ui->messages.size(), 1);
    QVERIFY2(m_ui->messages[0].text.contains("a download that was not asked for"), qPrintable(m_ui->messages[0].text));
    QVERIFY(!QFile::exists(Folder() + UpdateTempName));
    QCOMPARE(ReadFile(Folder() + "RyxClient"), QByteArray("old program"));
}

// GETCLIENT may follow a refused GETCLIENTW only if the client had asked. Otherwise a stray error
// line from the server could start a download by itself.
void TestSelfUpdate::olderDialogueOnlyForAnAgreedOffer()
{
    Connect();
    // A refusal of the windowed download that answers no offer asks for nothing.
    m_server->Send("ERRCMD GETCLIENTW");
    m_server->Send("ERRCMD marker");
    QTRY_VERIFY(m_sink->lines.contains("Server did not recognize command marker"));
    QCOMPARE(m_server->received, QList<QByteArray>{});
}

// An event loop is needed for the connection to the test server but no windows, since the tests
// read the boxes from m_ui.
QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"
