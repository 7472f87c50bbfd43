// The self-update half of CClientCore: the offer, the download into RyxClient.$$$ and the swap.
#include "client/core/selfupdate.h"
#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "client/core/clientversion.h"
#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "common/util/updatesignature.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ryx {

using namespace proto;

namespace {

QByteArray Local(const QString& path)
{
    return QFile::encodeName(path);
}

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

constexpr QFile::Permissions OwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions OwnerBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// The update files are the owner's alone; a program keeps its owner's run permission.
QFile::Permissions OwnerPart(QFile::Permissions permissions)
{
    return permissions & OwnerBits;
}

} // namespace

QString VerifyDownloadedProgram(const QString& path, unsigned long offeredBuild, unsigned long long offeredSize,
                                unsigned long runningBuild)
{
    const QFileInfo file(path);
    if (!file.isFile())
        return QStringLiteral("%1 is missing").arg(path);
    const auto size = static_cast<unsigned long long>(file.size());
    if (size != offeredSize)
        return QStringLiteral("it holds %1 bytes, %2 were offered").arg(size).arg(offeredSize);
    const long long build = ReadFileBuild(Local(path).constData());
    if (build < 0)
        return QStringLiteral("it carries no version record");
    if (static_cast<unsigned long long>(build) != offeredBuild)
        return QStringLiteral("it is build %1, build %2 was offered").arg(build).arg(offeredBuild);
    // The offered number is nobody's word: the file's own record decides that it is newer.
    if (static_cast<unsigned long long>(build) <= runningBuild)
        return QStringLiteral("it is build %1, not newer than this client's build %2").arg(build).arg(runningBuild);
    return QString();
}

QString SwapInProgram(const QString& folder, RenameFunction renameFile)
{
    if (renameFile == nullptr)
        renameFile = [](const char* from, const char* to) { return std::rename(from, to); };
    const QString tempPath = folder + QLatin1String(UpdateTempName);
    const QString programPath = folder + QLatin1String(UpdateProgramName);
    const QByteArray temp = Local(tempPath);
    const QByteArray program = Local(programPath);
    const QByteArray backup = Local(folder + QLatin1String(UpdateBackupName));

    // The new program runs like the old one for its owner, and for nobody else.
    QFile::Permissions permissions = OwnerPart(QFile::permissions(programPath));
    if (permissions == QFile::Permissions())
        permissions = OwnerBits;
    QFile::setPermissions(tempPath, permissions);

    std::remove(backup.constData()); // a missing backup is no failure
    if (renameFile(program.constData(), backup.constData()) != 0) {
        const int error = errno;
        return QStringLiteral("Cannot rename RyxClient to RyxClient.bak: %1. Update failed").arg(SystemError(error));
    }
    QFile::setPermissions(folder + QLatin1String(UpdateBackupName), permissions);
    if (renameFile(temp.constData(), program.constData()) != 0) {
        const int error = errno;
        // The program file must not stay missing: the backup goes back in its place.
        if (std::rename(backup.constData(), program.constData()) != 0) {
            const int restoreError = errno;
            return QStringLiteral("Cannot rename RyxClient.$$$ to RyxClient: %1. Update failed; "
                                  "RyxClient could not be restored from RyxClient.bak: %2")
                .arg(SystemError(error), SystemError(restoreError));
        }
        return QStringLiteral("Cannot rename RyxClient.$$$ to RyxClient: %1. Update failed").arg(SystemError(error));
    }
    return QString();
}

bool CClientCore::IsAskedByHand() const
{
    return m_update == UpdateState::AskedByHand || m_update == UpdateState::AgreedByHand;
}

bool CClientCore::IsOfferAgreed() const
{
    return m_update == UpdateState::AgreedByHand || m_update == UpdateState::AgreedByAutoUpdate ||
           m_update == UpdateState::Downloading;
}

void CClientCore::DropOffer()
{
    m_update = IsAskedByHand() ? UpdateState::AskedByHand : UpdateState::None;
}

void CClientCore::OnCheckUpdate()
{
    // An offer agreed to stays agreed: the answer to this check may renew it.
    m_update = IsOfferAgreed() ? UpdateState::AgreedByHand : UpdateState::AskedByHand;
    SendUpdateCheck();
}

void CClientCore::SendUpdateCheck()
{
    if (!IsConnected())
        return;
    ++m_nChecksAwaited;
    SendToServer(CHKUPDT);
}

void CClientCore::RequestClientDownload()
{
    if (!IsConnected())
        return;
    // The signature is asked for first, so that it has come when the download ends.
    m_updateSignature.clear();
    if (HasUpdateKey()) {
        SendToServer(GETSIG);
    } else if (!m_bToldUnverified) {
        m_bToldUnverified = true;
        LogToFile(QStringLiteral("Updates are not verified: no UpdateKey is set in RyxClient.ini"));
    }
    // The windowed download first; an older server refuses it and gets "GETCLIENT" then.
    SendToServer(GETCLIENTW);
}

void CClientCore::OnUpdateSignature(const char* text)
{
    m_updateSignature = IsWhole(text, UPDSIG) ? QByteArray() : QByteArray(Rest(text, UPDSIG_));
}

void CClientCore::OnClientVersion(const char* text)
{
    const char* offer = Rest(text, CLIVER);
    const unsigned long long offered = LeadingUnsigned(offer);
    // An offer that answers no check is taken only as the answer of an automatic one would be:
    // a check by hand still pending does not make it one by hand, and runs without the
    // automatic check take none.
    const bool asked = m_nChecksAwaited > 0;
    if (asked)
        --m_nChecksAwaited;
    if (!asked && IsUnattended()) {
        Log(QStringLiteral("Server offered a client that was not asked for: ignored"));
        return;
    }
    const bool byHand = asked && IsAskedByHand();
    if (static_cast<unsigned long long>(m_version.build) >= offered) {
        if (byHand)
            Box(QStringLiteral("No need to update client, You have latest version"));
        if (m_runMode == RunMode::UpdateRun)
            StopRun(RunOutcome::UpToDate);
        return;
    }
    if (m_config.AutoUpdate == 1 || byHand) {
        if (std::strstr(text, SU_MARK) != nullptr) {
            const char* colon = std::strchr(offer, ':');
            m_update = byHand ? UpdateState::AgreedByHand : UpdateState::AgreedByAutoUpdate;
            m_nOfferedBuild = static_cast<unsigned long>(offered);
            m_nOfferedSize = colon ? LeadingUnsigned(colon + 1) : 0;
            RequestClientDownload();
            return;
        }
        const char* first = std::strchr(offer, ':');
        const char* second = first && first[1] != '\0' ? std::strchr(first + 2, ':') : nullptr;
        // An address is no signed download: with UpdateKey set it is not opened.
        if (second && HasUpdateKey())
            LogToFile(QStringLiteral("The newer client offered at %1 is not opened: with UpdateKey set only a signed "
                                     "download is taken")
                          .arg(QString::fromUtf8(second + 1)));
        else if (second)
            m_ui.OpenAddress(QString::fromUtf8(second + 1));
        if (m_runMode == RunMode::UpdateRun)
            StopRun(RunOutcome::UpdateFailed, QStringLiteral("the newer client is offered for download by hand only"));
        return;
    }
    AddEvent(QStringLiteral("New Client module available !"), false);
}

bool CClientCore::HasUpdateKey() const
{
    return m_config.UpdateKey[0] != '\0';
}

void CClientCore::DiscardDownload()
{
    if (m_fileUpdate.isOpen())
        m_fileUpdate.close();
    ReportProgress(true);
    m_bWindowed = false;
    if (!m_szUpdateTemp.isEmpty())
        QFile::remove(m_szUpdateTemp);
}

void CClientCore::ReportProgress(bool ended)
{
    // The end is said once, and only of a download whose start was.
    if (ended && m_nProgressShownMs < 0)
        return;
    const qint64 now = m_updateClock.isValid() ? m_updateClock.elapsed() : 0;
    if (!ended && m_nProgressShownMs >= 0 && now - m_nProgressShownMs < 200)
        return;
    m_nProgressShownMs = ended ? -1 : now;
    const qint64 total = m_bWindowed ? m_nWindowSize : IsOfferAgreed() ? qint64(m_nOfferedSize) : 0;
    m_ui.DownloadProgress(m_nUpdateBytes, total, now, ended);
}

QString CClientCore::CheckSignature() const
{
    const QString refusal = QStringLiteral("the update is not signed by the expected key");
    const QByteArray key = BytesFromHex(QByteArray(m_config.UpdateKey), UpdateKeyHexSize / 2);
    if (key.isEmpty())
        return refusal + QStringLiteral(": UpdateKey in RyxClient.ini is no key of 64 hex digits");
    if (m_updateSignature.isEmpty())
        return refusal + QStringLiteral(": the server sent no signature");
    const QByteArray signature = BytesFromHex(m_updateSignature, UpdateSignatureHexSize / 2);
    QString error;
    if (signature.isEmpty() || !VerifyFileSignature(m_szUpdateTemp, key, signature, &error))
        return refusal;
    return QString();
}

void CClientCore::FailUpdate(const QString& text)
{
    // A failed download is never swapped in, whatever the server sends after it.
    DiscardDownload();
    m_bDownloadDropped = true;
    DropOffer();
    Box(text, QString(), ClientUi::Icon::Stop);
    if (m_runMode == RunMode::UpdateRun)
        StopRun(RunOutcome::UpdateFailed, text);
}

bool CClientCore::RefuseOlderInWindowed()
{
    // The older messages carry no digest: inside a windowed download they would end it unchecked.
    if (!m_bWindowed)
        return false;
    FailUpdate(QStringLiteral("Downloaded client refused: the older download's messages came in the windowed one. "
                              "Update failed"));
    return true;
}

void CClientCore::OnUpdateStart(const char* /*text*/)
{
    if (RefuseOlderInWindowed())
        return;
    // The check asked by hand is answered by this download, and one without an offer agreed to
    // is written but refused at its end.
    m_update = IsOfferAgreed() ? UpdateState::Downloading : UpdateState::None;
    m_bDownloadDropped = false;
    m_bWindowed = false;
    if (OpenDownloadFile())
        SendToServer(UPDREADY);
}

bool CClientCore::OpenDownloadFile()
{
    m_nUpdateBytes = 0;
    m_nProgressShownMs = -1;
    m_updateClock.start();
    m_szUpdateTemp = QString::fromUtf8(m_config.ProgramFolder) + QLatin1String(UpdateTempName);
    if (m_fileUpdate.isOpen())
        m_fileUpdate.close();
    m_fileUpdate.setFileName(m_szUpdateTemp);
    // Created anew, owner-only: a file left by an earlier download keeps no wider mode.
    QFile::remove(m_szUpdateTemp);
    if (!m_fileUpdate.open(QIODevice::WriteOnly | QIODevice::NewOnly, OwnerOnlyFile)) {
        QString line = QStringLiteral("Cannot create RyxClient.$$$ for writing, update failed");
        const char* folder = m_config.ProgramFolder;
        if (::faccessat(AT_FDCWD, folder, W_OK, AT_EACCESS) != 0)
            line += QStringLiteral(": this user cannot write the program's folder %1; run --update as a user who "
                                   "can, or install the newer ryx-client package")
                        .arg(QString::fromLocal8Bit(folder));
        AddEvent(line, true);
        if (m_runMode == RunMode::UpdateRun)
            StopRun(RunOutcome::UpdateFailed, line);
        return false;
    }
    ReportProgress(false);
    return true;
}

void CClientCore::OnUpdateChunk(const char* text)
{
    if (m_bDownloadDropped || RefuseOlderInWindowed())
        return;
    if (!m_fileUpdate.isOpen()) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: no download was started, update failed"));
        return;
    }
    const int count = DecodeChunk(Rest(text, UPDP), m_chunk, DecodeCapacity);
    // The server sends the next chunk only after "UPDP-OK": waiting would wait for ever.
    if (count < 1) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: the server sent a chunk without bytes, update failed"));
        return;
    }
    // No more than the offer: a download that runs on past it cannot be the offered program.
    if (IsOfferAgreed() && static_cast<unsigned long long>(m_nUpdateBytes) + count > m_nOfferedSize) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: the server sends more than the %1 bytes it offered, "
                                  "update failed")
                       .arg(m_nOfferedSize));
        return;
    }
    if (m_fileUpdate.write(reinterpret_cast<const char*>(m_chunk), count) != count || !m_fileUpdate.flush()) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: %1, update failed").arg(m_fileUpdate.errorString()));
        return;
    }
    m_nUpdateBytes += count;
    SendToServer(UPDP_OK);
    ReportProgress(false);
}

void CClientCore::OnUpdateEnd()
{
    if (m_bDownloadDropped) {
        m_bDownloadDropped = false;
        return;
    }
    if (RefuseOlderInWindowed())
        return;
    if (m_fileUpdate.isOpen())
        m_fileUpdate.close();
    if (m_nUpdateBytes < 1) {
        FailUpdate(QStringLiteral("Server cannot send client exe body. Update failed"));
        return;
    }
    FinishDownload();
}

void CClientCore::FinishDownload()
{
    ReportProgress(true);
    // Downloaded code is put in place only when it is the very program that was offered, once.
    QString refusal = IsOfferAgreed()
                          ? VerifyDownloadedProgram(m_szUpdateTemp, m_nOfferedBuild, m_nOfferedSize, m_version.build)
                          : QStringLiteral("no offer was taken for it");
    if (refusal.isEmpty() && HasUpdateKey())
        refusal = CheckSignature();
    DropOffer();
    if (!refusal.isEmpty()) {
        FailUpdate(QStringLiteral("Downloaded client refused: %1. Update failed").arg(refusal));
        return;
    }
    SwapInDownload();
}

void CClientCore::OnWindowStart(const char* argument)
{
    // Only an offer taken is downloaded: a start nobody asked for writes nothing.
    if (!IsOfferAgreed()) {
        if (!m_bDownloadDropped)
            FailUpdate(QStringLiteral("Downloaded client refused: the server started a download that was not asked "
                                      "for. Update failed"));
        return;
    }
    m_update = IsOfferAgreed() ? UpdateState::Downloading : UpdateState::None;
    m_bDownloadDropped = false;
    m_bWindowed = false;
    const QList<QByteArray> fields = QByteArray(argument).split(' ');
    bool ok = fields.size() == 2;
    const qint64 size = ok ? fields[0].toLongLong(&ok) : 0;
    const QByteArray digest = QByteArray::fromHex(fields.value(1));
    if (!ok || size < 1 || digest.size() != 32 || fields[1].size() != 64) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: the server's download start \"%1\" is not understood, "
                                  "update failed")
                       .arg(QString::fromUtf8(argument).left(100)));
        return;
    }
    // The size the download announces is the size offered: else the file changed in between.
    if (IsOfferAgreed() && static_cast<unsigned long long>(size) != m_nOfferedSize) {
        FailUpdate(
            QStringLiteral("Downloaded client refused: the server sends %1 bytes, %2 were offered. Update failed")
                .arg(size)
                .arg(m_nOfferedSize));
        return;
    }
    m_bWindowed = true;
    m_nWindowSize = size;
    if (!OpenDownloadFile()) {
        // The chunks already on their way have nowhere to go.
        m_bWindowed = false;
        m_bDownloadDropped = true;
        DropOffer();
        return;
    }
    LogToFile(QStringLiteral("Windowed download of the new client: %1 bytes").arg(size));
    m_windowDigest = digest;
    m_windowHash.reset();
    m_nAckedBytes = 0;
}

void CClientCore::OnWindowChunk(const char* argument)
{
    if (m_bDownloadDropped)
        return;
    if (!m_bWindowed || !m_fileUpdate.isOpen()) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: no download was started, update failed"));
        return;
    }
    const char* blank = std::strchr(argument, ' ');
    const QByteArray offsetText = blank ? QByteArray(argument, int(blank - argument)) : QByteArray();
    bool ok = !offsetText.isEmpty() && offsetText.front() >= '0' && offsetText.front() <= '9';
    const qint64 offset = ok ? offsetText.toLongLong(&ok) : -1;
    if (!ok) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: the server sent a chunk without its offset, "
                                  "update failed"));
        return;
    }
    // Each chunk says where it belongs: one out of its place is a broken transfer, not a gap to fill.
    if (offset != m_nUpdateBytes) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: the server sent the bytes from %1 where those from %2 "
                                  "were due, update failed")
                       .arg(offset)
                       .arg(m_nUpdateBytes));
        return;
    }
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(blank + 1), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: the server sent a chunk %1, update failed")
                       .arg(decoded ? QStringLiteral("without bytes") : QStringLiteral("that is not base64")));
        return;
    }
    const QByteArray& bytes = *decoded;
    if (m_nUpdateBytes + bytes.size() > m_nWindowSize) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: the server sends more than the %1 bytes it announced, "
                                  "update failed")
                       .arg(m_nWindowSize));
        return;
    }
    if (m_fileUpdate.write(bytes) != bytes.size()) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: %1, update failed").arg(m_fileUpdate.errorString()));
        return;
    }
    m_windowHash.addData(bytes);
    m_nUpdateBytes += bytes.size();
    // Acknowledged in steps: the server keeps its window full with one message per step.
    if (m_nUpdateBytes - m_nAckedBytes >= WindowAckBytes || m_nUpdateBytes == m_nWindowSize) {
        if (!m_fileUpdate.flush()) {
            FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: %1, update failed").arg(m_fileUpdate.errorString()));
            return;
        }
        m_nAckedBytes = m_nUpdateBytes;
        char line[64];
        std::snprintf(line, sizeof line, UPDWACK_FMT, static_cast<unsigned long long>(m_nAckedBytes));
        SendToServer(line);
    }
    ReportProgress(false);
}

void CClientCore::OnWindowEnd(const char* /*none*/)
{
    if (m_bDownloadDropped) {
        m_bDownloadDropped = false;
        return;
    }
    // "UPDWEND" alone: the server has no file to send.
    if (!m_bWindowed || !m_fileUpdate.isOpen() || m_nUpdateBytes < 1) {
        FailUpdate(QStringLiteral("Server cannot send client exe body. Update failed"));
        return;
    }
    if (!m_fileUpdate.flush()) {
        FailUpdate(QStringLiteral("Cannot write RyxClient.$$$: %1, update failed").arg(m_fileUpdate.errorString()));
        return;
    }
    m_fileUpdate.close();
    if (m_nUpdateBytes != m_nWindowSize) {
        FailUpdate(
            QStringLiteral("Downloaded client refused: the transfer ended after %1 of its %2 bytes. Update failed")
                .arg(m_nUpdateBytes)
                .arg(m_nWindowSize));
        return;
    }
    if (m_windowHash.result() != m_windowDigest) {
        FailUpdate(QStringLiteral("Downloaded client refused: its SHA-256 digest is not the one the server sent "
                                  "(the bytes were changed on the way). Update failed"));
        return;
    }
    FinishDownload();
    m_bWindowed = false;
    // Whatever the server sends after the end belongs to this download: ignored, as after a refusal.
    m_bDownloadDropped = true;
}

void CClientCore::SwapInDownload()
{
    const QString failure = SwapInProgram(QString::fromUtf8(m_config.ProgramFolder));
    if (!failure.isEmpty()) {
        FailUpdate(failure);
        return;
    }
    Box(QStringLiteral("Update finished successfully.\r\nPlease restart program !"));
    if (m_runMode == RunMode::UpdateRun)
        StopRun(RunOutcome::Updated);
    else
        m_ui.UpdateInstalled();
}

} // namespace ryx
