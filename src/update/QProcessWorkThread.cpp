/*
 * Runs the stages of a program update as works on one worker thread: checking a signed version
 * file, downloading the program it offers, and starting the replacement of the installed one. A
 * successful check leaves an offer (address, signature, hash, key); a download is accepted for
 * that address alone and is tested with that signature and key; the user's confirmation then turns
 * file and offer into the install request. These results pass between the threads under
 * m_resultMutex. One work runs at a time, and a single pending slot holds the work that follows
 * it. Once the replacement has started, the process quits through m_quit.
 */
#include "update/QProcessWorkThread.h"

#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "update/QCurl.h"
#include "update/QDownFileDialog.h"
#include "update/QMessgeDlg.h"
#include "update/SelfReplace.h"
#include "update/UpdateSignature.h"
#include "update/VersionFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

QProcessWorkThread::QProcessWorkThread(korvelin::UpdateSettings settings, QObject* parent)
    : QObject(parent), m_settings(settings), m_quit([] { QCoreApplication::quit(); }),
      m_effectiveUid(::geteuid()) {
    // The finish signal is emitted on the worker thread and reaches the dialog through a queued
    // connection, for which Qt must be able to copy the uchar argument by its type.
    qRegisterMetaType<uchar>("uchar");
}

QProcessWorkThread::~QProcessWorkThread() {
    m_thread.stop(); // a transfer sees the request and ends
    // Freed after the stop because run() also reads, frees and nulls this buffer; deleting it
    // earlier could free it twice.
    delete[] m_pram;
}

// Returns a new[] buffer that the caller owns; on_Work() takes it over. The extra,
// zero-initialised byte is the terminator that run() relies on: "a|b" needs 3 bytes and gets 4.
char* QProcessWorkThread::allocParam(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    char* buffer = new char[utf8.size() + 1]();
    std::memcpy(buffer, utf8.constData(), size_t(utf8.size()));
    return buffer;
}

// Creates the dialog on first use and connects it in the same step, so later calls return it
// without connecting twice, which would deliver each report twice.
QDownFileDialog* QProcessWorkThread::dialog() {
    if (!m_dialog) {
        m_dialog = std::make_unique<QDownFileDialog>();
        connect(m_dialog.get(), &QDownFileDialog::DownSucceedNext, this,
                &QProcessWorkThread::on_DownUpdaExeSucceed);
        connect(this, &QProcessWorkThread::workFinish, m_dialog.get(),
                &QDownFileDialog::on_DownFileFinish);
        connect(this, &QProcessWorkThread::Out_Step, m_dialog.get(), &QDownFileDialog::on_Out_Step);
    }
    return m_dialog.get();
}

QString QProcessWorkThread::installedProgram() const {
    if (!m_installedProgram.isEmpty())
        return m_installedProgram;
    // The canonical path resolves symbolic links, so the replacement is aimed at the real file and
    // not at a link to it. It is empty when the file does not exist, for instance after it was
    // moved while running; the absolute path stands in then.
    const QFileInfo self(QCoreApplication::applicationFilePath());
    return self.canonicalFilePath().isEmpty() ? self.absoluteFilePath() : self.canonicalFilePath();
}

// Takes ownership of `pram`, which must come from new[] or be null. While another work runs the
// request is dropped, not queued; callers that want it to follow use the pending slot instead.
void QProcessWorkThread::on_Work(int workId, char* pram) {
    if (isRunning()) {
        // One work at a time; the thread reads the parameter text while it runs.
        delete[] pram;
        return;
    }
    delete[] m_pram;
    m_workId = workId;
    m_pram = pram;
    // run() executes on the worker thread, but startPendingWork() is posted to this object's
    // thread, where the thread can be stopped and started again.
    m_thread.start([this] {
        run();
        // A work asked for while this one ran starts once the thread has ended.
        QMetaObject::invokeMethod(this, &QProcessWorkThread::startPendingWork,
                                  Qt::QueuedConnection);
    });
}

// `param` is the address and the folder joined by "|". The dialog is shown before the work starts
// because showing it resets its state; the other way round could wipe reports already delivered. A
// pending installation is not displaced by a download.
void QProcessWorkThread::startUpdateDownload(const QString& param) {
    if (isRunning()) {
        // A version check still ending (its report came first) hands over when done; a
        // running download is left alone.
        if (m_workId == CheckVersion && m_pendingWork != InstallProgram) {
            m_pendingWork = DownloadProgram;
            m_pendingParam = param;
            dialog()->show();
        }
        return;
    }
    dialog()->show();
    on_Work(DownloadProgram, allocParam(param));
}

void QProcessWorkThread::startPendingWork() {
    if (m_pendingWork == 0)
        return;
    // The posted call can arrive while the worker is still leaving its function. Without this
    // stop, isRunning() could still be true and on_Work() would drop the pending work.
    m_thread.stop(); // the work has reported; its thread is ending
    // The slot is emptied before the work starts; otherwise the same work would start again when
    // it ends.
    const int work = std::exchange(m_pendingWork, 0);
    const QString param = std::exchange(m_pendingParam, QString());
    // A null text means a work without parameters, as for an installation. An empty but non-null
    // text still gets a buffer.
    on_Work(work, param.isNull() ? nullptr : allocParam(param));
}

void QProcessWorkThread::run() {
    m_args.clear();
    if (m_pram) {
        // Empty parts are kept so that positions stay fixed: "|/tmp/u" gives an empty address and
        // the folder at index 1, where skipping them would move the folder to index 0.
        m_args = QString::fromUtf8(m_pram).split(QLatin1Char('|'), Qt::KeepEmptyParts);
        delete[] m_pram;
        m_pram = nullptr;
    }
    if (m_workId == DownloadProgram) {
        // The codes do not depend on whether the dialog is still visible: a hidden dialog
        // resets itself when shown again.
        if (downloadProgram()) {
            Q_EMIT workFinish(0, m_args.value(1));
        } else {
            // Both texts go in through one arg() call, which replaces the markers in a single
            // pass. With chained calls, a "%2F" inside the address would be taken for the marker
            // %2.
            const QString line =
                QStringLiteral("download of %1 failed: %2").arg(m_args.value(0), m_errorText);
            korvelin::writeLog(QStringLiteral("QProcessWorkThread: ") + line);
            std::fprintf(stderr, "korvelin: %s\n", line.toLocal8Bit().constData());
            std::fflush(stderr);
            Q_EMIT workFinish(1, m_errorText);
        }
    } else if (m_workId == CheckVersion) {
        // A key left from an earlier check must not vouch for the file of this one.
        // verifyVersionFile() sets it again as its last step.
        m_checkKey.clear();
        // No key, no request: an unverifiable answer is not worth fetching.
        const korvelin::UpdateKey key = korvelin::updatePublicKey(m_settings);
        if (!key.problem.isEmpty()) {
            checkFailed(checkFolder(), key.problem, QStringLiteral("refused"));
            return;
        }
        // The signature is fetched and tested only after the version file itself has arrived,
        // since verifyVersionFile() reads that file from the folder and relies on m_args holding
        // two entries.
        const bool ok = runDownload(m_args, false, m_checkLimits) && verifyVersionFile(key.key);
        on_Down_File_CheckVs(ok, m_errorText);
    } else if (m_workId == InstallProgram) {
        install();
    }
}

// Blocks the worker until the transfer ends. `progress` marks the program download: besides
// forwarding the steps it records the file and its size, so a version check leaves an earlier
// downloaded program untouched.
bool QProcessWorkThread::runDownload(const QStringList& args, bool progress,
                                     const QCurl::Limits& limits) {
    if (args.size() < 2) {
        m_errorText = QStringLiteral("no address and folder given");
        return false;
    }
    QCurl curl;
    curl.setCaFile(m_settings.caFile());
    curl.setLimits(limits);
    if (progress)
        connect(&curl, &QCurl::DownStep, this, &QProcessWorkThread::on_Step);
    const bool ok = curl.downloadFile(args.at(0), args.at(1));
    m_errorText = curl.errorText();
    if (ok && progress) {
        QMutexLocker lock(&m_resultMutex);
        m_downloadedFile = curl.targetPath();
        m_downloadedSize = curl.totalSize();
    }
    return ok;
}

// Fetches the signature file into the same folder and tests it against the address and the content
// together, so a validly signed file is still refused when served from another address. m_checkKey
// is set at the end and stays empty on each failure.
bool QProcessWorkThread::verifyVersionFile(const QByteArray& key) {
    const QString url = m_args.at(0);
    const QString sigUrl = korvelin::signatureAddress(url);
    QCurl curl;
    curl.setCaFile(m_settings.caFile());
    curl.setLimits(
        {korvelin::kSignatureFileMaxBytes, m_checkLimits.stallSeconds, m_checkLimits.totalSeconds});
    if (!curl.downloadFile(sigUrl, m_args.at(1))) {
        m_errorText = QStringLiteral("no signature from %1: %2").arg(sigUrl, curl.errorText());
        return false;
    }
    QFile sigFile(curl.targetPath());
    const QByteArray sigBytes =
        sigFile.open(QIODevice::ReadOnly) ? sigFile.readAll() : QByteArray();
    sigFile.close();
    sigFile.remove(); // read once, here; nothing later reads it
    QString why;
    const QByteArray signature = korvelin::signatureFromFile(sigBytes, &why);
    if (signature.isEmpty()) {
        m_errorText = QStringLiteral("the version file is refused: ") + why;
        return false;
    }
    // The path has to be built as the download built it, from the folder and downloadFileName(),
    // or another file would be tested.
    QFile versionFile(checkFolder() + QLatin1Char('/') + korvelin::downloadFileName(url));
    if (!versionFile.open(QIODevice::ReadOnly)) {
        m_errorText = QStringLiteral("the version file cannot be read");
        return false;
    }
    const QByteArray bytes = versionFile.readAll();
    // The second test, of the bare content, does not accept anything; it only chooses which of the
    // two messages explains the refusal.
    if (!korvelin::signatureMatches(korvelin::signedVersionText(url, bytes), signature, key)) {
        // Signed, but not for this address: an old file, or one published elsewhere, replayed
        // to hold back updates.
        m_errorText =
            korvelin::signatureMatches(bytes, signature, key)
                ? QStringLiteral("the version file is refused: its signature does not cover its "
                                 "address (an old or replayed file); sign the address, a "
                                 "newline and the file")
                : QStringLiteral("the version file is refused: the signature does not match the "
                                 "public key and this address");
        return false;
    }
    m_checkKey = key;
    return true;
}

// Runs the cheap refusals first (arguments, offer, whether the installed program can be replaced),
// then the transfer, then the signature. The one copy of the offer serves the address comparison,
// the signature test and the stored result, so all three speak of the same offer.
bool QProcessWorkThread::downloadProgram() {
    if (m_args.size() < 2) {
        m_errorText = QStringLiteral("no address and folder given");
        return false;
    }
    Offer offer;
    {
        QMutexLocker lock(&m_resultMutex);
        offer = m_offer;
    }
    // Refused before a byte is fetched.
    if (offer.url.isEmpty() || offer.url != m_args.at(0)) {
        m_errorText = QStringLiteral("no signed version file offers %1").arg(m_args.at(0));
        return false;
    }
    if (const QString refusal = korvelin::replacementRefusal(installedProgram(), m_effectiveUid);
        !refusal.isEmpty()) {
        m_errorText = refusal;
        return false;
    }
    if (!runDownload(m_args, true, m_programLimits))
        return false;
    QString file;
    {
        QMutexLocker lock(&m_resultMutex);
        file = m_downloadedFile;
        m_downloadedFile.clear(); // until it is checked
    }
    if (const QString problem = korvelin::fileSignatureProblem(file, offer.signature, offer.key);
        !problem.isEmpty()) {
        QFile::remove(file);
        m_errorText = QStringLiteral("the downloaded program is refused: ") + problem;
        return false;
    }
    // File and offer are stored under one lock, so on_DownUpdaExeSucceed() cannot pair a file with
    // the signature of another offer. The size was recorded by runDownload().
    QMutexLocker lock(&m_resultMutex);
    m_downloadedFile = file;
    m_downloadedOffer = offer;
    return true;
}

void QProcessWorkThread::on_Down_File_CheckVs(bool ok, QString errText) {
    if (m_args.size() < 2) {
        checkFailed(QString(), QStringLiteral("no address and folder given"));
        return;
    }
    const QString folder = checkFolder();
    if (!ok) {
        checkFailed(folder, errText.isEmpty() ? QStringLiteral("download failed") : errText);
        return;
    }
    // Only a file whose signature was checked counts.
    const QByteArray key = std::exchange(m_checkKey, QByteArray());
    if (key.isEmpty()) {
        checkFailed(folder, QStringLiteral("the version file's signature was not checked"));
        return;
    }
    const QString path = folder + QLatin1Char('/') + korvelin::downloadFileName(m_args.at(0));
    const korvelin::VersionFile published = korvelin::readVersionFile(path);
    if (!published.readable) {
        checkFailed(folder, QStringLiteral("the version file cannot be read"));
        return;
    }
    if (!korvelin::isVersionText(published.version)) {
        checkFailed(folder, QStringLiteral("no version number in the version file"));
        return;
    }
    if (!korvelin::isNewerVersion(published.version, korvelin::kVersionText)) {
        Q_EMIT systemupdata(false, korvelin::kVersionText);
        return;
    }
    // Refused here, before anyone is asked, not after the user said yes.
    QString problem = published.exeUrl.isEmpty()
                          ? QStringLiteral("the version file gives no address")
                          : korvelin::downloadAddressProblem(published.exeUrl);
    QByteArray signature;
    // Each test runs only while no problem has been found, so the reported reason is the first one
    // and a missing signature is never decoded.
    if (problem.isEmpty() && published.signature.isEmpty())
        problem = QStringLiteral("the version file gives no signature for the program");
    if (problem.isEmpty()) {
        QString why;
        signature = korvelin::signatureFromBase64(published.signature.toLatin1(), &why);
        if (signature.isEmpty())
            problem = QStringLiteral("the program's signature is refused: ") + why;
    }
    if (!problem.isEmpty()) {
        checkFailed(folder,
                    QStringLiteral("version %1 not offered: %2").arg(published.version, problem));
        return;
    }
    {
        // Stored before the signal goes out: a receiver may ask for the download at once, and
        // downloadProgram() refuses an address that m_offer does not hold.
        QMutexLocker lock(&m_resultMutex);
        m_offer = {published.exeUrl, signature, published.sha256, key};
    }
    Q_EMIT systemupdata(true, QStringLiteral("%1|%2").arg(published.version, published.exeUrl));
}

// Cuts trailing slashes so that a "/" and a file name can be appended: "/tmp/u//" becomes
// "/tmp/u". The size test keeps the root folder "/" from becoming empty. The result is empty when
// no folder was given.
QString QProcessWorkThread::checkFolder() const {
    if (m_args.size() < 2)
        return {};
    QString folder = QDir::fromNativeSeparators(m_args.at(1));
    while (folder.endsWith(QLatin1Char('/')) && folder.size() > 1)
        folder.chop(1);
    return folder;
}

void QProcessWorkThread::checkFailed(const QString& folder, const QString& reason,
                                     const QString& outcome) {
    // Nothing of a failed check stays to be read as the published version later.
    const QString name = korvelin::downloadFileName(m_args.value(0));
    // Without a folder or a name the joined path would point somewhere else, so nothing is removed
    // then.
    if (!folder.isEmpty() && !name.isEmpty()) {
        QFile::remove(folder + QLatin1Char('/') + name);
        QFile::remove(folder + QLatin1Char('/') +
                      korvelin::downloadFileName(korvelin::signatureAddress(m_args.value(0))));
        QDir().rmdir(folder); // only when nothing else is in it
    }
    const qint64 now = m_now ? m_now() : QDateTime::currentMSecsSinceEpoch();
    const auto last = m_failureLogged.constFind(reason);
    // The limit applies to each reason separately: a new reason is logged at once, a repeated one
    // when kFailureLogIntervalMs has passed since it was last logged. The time is stored only when
    // a line is written, so frequent checks cannot keep pushing the next line back.
    if (last == m_failureLogged.constEnd() || now - *last >= kFailureLogIntervalMs) {
        m_failureLogged.insert(reason, now);
        const QString line =
            QStringLiteral("update check of %1 %2: %3")
                .arg(korvelin::logSafe(m_args.value(0)), outcome, korvelin::logSafe(reason));
        korvelin::writeLog(QStringLiteral("QProcessWorkThread: ") + line);
        std::fprintf(stderr, "korvelin: %s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
    }
    // Sent even when the log line was held back. The empty text sets a failure apart from "up to
    // date", which carries the version.
    Q_EMIT systemupdata(false, QString());
}

// The steps come from the worker thread and are queued to this object's thread before being passed
// on.
void QProcessWorkThread::on_Step(qint64 filesize, qint64 DownSize, uchar DownStup) {
    Q_EMIT Out_Step(filesize, DownSize, DownStup);
}

// The path handed in is ignored; the file used is the one downloadProgram() stored after testing
// its signature. The request is a snapshot taken at the confirmation, and resetting it first
// leaves no field from an earlier attempt.
void QProcessWorkThread::on_DownUpdaExeSucceed(QString) {
    {
        QMutexLocker lock(&m_resultMutex);
        korvelin::ReplaceRequest& request = m_installRequest;
        request = {};
        request.downloadedFile = m_downloadedFile;
        request.expectedSize = m_downloadedSize;
        request.sha256 = m_downloadedOffer.sha256;
        request.signature = m_downloadedOffer.signature;
        request.publicKey = m_downloadedOffer.key;
        request.installedFile = installedProgram();
        request.waitPid = QCoreApplication::applicationPid();
        request.scriptFolder = korvelin::programDataFolder();
        request.effectiveUid = m_effectiveUid;
    }
    if (isRunning()) {
        // A daily check may be running: the installation follows it.
        m_pendingWork = InstallProgram;
        // Clearing makes the text null, so startPendingWork() passes no parameter buffer.
        m_pendingParam.clear();
        return;
    }
    on_Work(InstallProgram, nullptr);
}

// Runs on the worker thread. The request is copied so that the lock is not held during
// startReplacement(). The outcome is posted to this object's thread, since finishInstall() may
// show the pop-up, which belongs to the GUI thread; the lambda captures by value because these
// locals are gone by then.
void QProcessWorkThread::install() {
    korvelin::ReplaceRequest request;
    {
        QMutexLocker lock(&m_resultMutex);
        request = m_installRequest;
    }
    QString error;
    const bool started = korvelin::startReplacement(request, &error);
    QMetaObject::invokeMethod(
        this,
        [this, started, error, installed = request.installedFile] {
            finishInstall(started, error, installed);
        },
        Qt::QueuedConnection);
}

void QProcessWorkThread::finishInstall(bool started, const QString& error,
                                       const QString& installed) {
    if (!started) {
        // The macro marks the literal for translation but leaves it unchanged, so the log gets the
        // source text and the pop-up the translated one.
        const char* const source = QT_TRANSLATE_NOOP("QProcessWorkThread", "更新失败: ");
        korvelin::writeLog(QString::fromUtf8(source) + error);
        std::fprintf(stderr, "korvelin: update not installed: %s\n",
                     error.toLocal8Bit().constData());
        std::fflush(stderr);
        korvelin::popupMessage(QCoreApplication::translate("QProcessWorkThread", source) + error);
        Q_EMIT replaceFinished(false, error);
        return;
    }
    korvelin::writeLog(QStringLiteral("更新: ") + installed);
    // Emitted before m_quit runs, so directly connected receivers hear of the success before the
    // application is asked to end. After a failure the program keeps running.
    Q_EMIT replaceFinished(true, QString());
    if (m_quit)
        m_quit();
}
