#include "update/QProcessWorkThread.h"

#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "update/QCurl.h"
#include "update/QDownFileDialog.h"
#include "update/QMessgeDlg.h"
#include "update/SelfReplace.h"
#include "update/VersionFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <utility>

QProcessWorkThread::QProcessWorkThread(QObject* parent)
    : QObject(parent), m_quit([] { QCoreApplication::quit(); }) {
    qRegisterMetaType<uchar>("uchar");
}

QProcessWorkThread::~QProcessWorkThread() {
    m_thread.stop(); // a transfer sees the request and ends
    delete[] m_pram;
}

char* QProcessWorkThread::allocParam(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    char* buffer = new char[utf8.size() + 1]();
    std::memcpy(buffer, utf8.constData(), size_t(utf8.size()));
    return buffer;
}

QDownFileDialog* QProcessWorkThread::dialog() {
    if (!m_dialog) {
        m_dialog = std::make_unique<QDownFileDialog>();
        connect(m_dialog.get(), SIGNAL(DownSucceedNext(QString)), this,
                SLOT(on_DownUpdaExeSucceed(QString)));
        connect(this, SIGNAL(workFinish(uchar, QString)), m_dialog.get(),
                SLOT(on_DownFileFinish(uchar, QString)));
        connect(this, SIGNAL(Out_Step(qint64, qint64, uchar)), m_dialog.get(),
                SLOT(on_Out_Step(qint64, qint64, uchar)));
    }
    return m_dialog.get();
}

QString QProcessWorkThread::installedProgram() const {
    if (!m_installedProgram.isEmpty())
        return m_installedProgram;
    const QFileInfo self(QCoreApplication::applicationFilePath());
    return self.canonicalFilePath().isEmpty() ? self.absoluteFilePath() : self.canonicalFilePath();
}

void QProcessWorkThread::on_Work(int workId, char* pram) {
    if (isRunning()) {
        // One work at a time; the thread reads the parameter text while it runs.
        delete[] pram;
        return;
    }
    delete[] m_pram;
    m_workId = workId;
    m_pram = pram;
    m_thread.start([this] {
        run();
        // A download asked for while this work ran starts once the thread has ended.
        QMetaObject::invokeMethod(this, &QProcessWorkThread::startPendingDownload,
                                  Qt::QueuedConnection);
    });
}

void QProcessWorkThread::startUpdateDownload(const QString& param) {
    if (isRunning()) {
        // A version check still ending (its report came first) hands over when done; a
        // running download is left alone.
        if (m_workId == CheckVersion) {
            m_pendingDownload = param;
            dialog()->show();
        }
        return;
    }
    dialog()->show();
    on_Work(DownloadProgram, allocParam(param));
}

void QProcessWorkThread::startPendingDownload() {
    if (m_pendingDownload.isEmpty())
        return;
    m_thread.stop(); // the work has reported; its thread is ending
    on_Work(DownloadProgram, allocParam(std::exchange(m_pendingDownload, QString())));
}

void QProcessWorkThread::run() {
    m_args.clear();
    if (m_pram) {
        m_args = QString::fromUtf8(m_pram).split(QLatin1Char('|'), Qt::KeepEmptyParts);
        delete[] m_pram;
        m_pram = nullptr;
    }
    if (m_workId == DownloadProgram) {
        // The codes do not depend on whether the dialog is still visible: a hidden dialog
        // resets itself when shown again.
        if (runDownload(m_args, true, QCurl::Limits()))
            Q_EMIT workFinish(0, m_args.value(1));
        else
            Q_EMIT workFinish(1, m_errorText);
    } else if (m_workId == CheckVersion) {
        const bool ok = runDownload(m_args, false, m_checkLimits);
        on_Down_File_CheckVs(ok, m_errorText);
    }
}

bool QProcessWorkThread::runDownload(const QStringList& args, bool progress,
                                     const QCurl::Limits& limits) {
    if (args.size() < 2) {
        m_errorText = QStringLiteral("no address and folder given");
        return false;
    }
    QCurl curl;
    curl.setLimits(limits);
    if (progress)
        connect(&curl, SIGNAL(DownStep(qint64, qint64, uchar)), this,
                SLOT(on_Step(qint64, qint64, uchar)));
    const bool ok = curl.downloadFile(args.at(0), args.at(1));
    m_errorText = curl.errorText();
    if (ok && progress) {
        QMutexLocker lock(&m_resultMutex);
        m_downloadedFile = curl.targetPath();
        m_downloadedSize = curl.totalSize();
    }
    return ok;
}

void QProcessWorkThread::on_Down_File_CheckVs(bool ok, QString errText) {
    if (m_args.size() < 2) {
        checkFailed(QString(), QStringLiteral("no address and folder given"));
        return;
    }
    QString folder = QDir::fromNativeSeparators(m_args.at(1));
    while (folder.endsWith(QLatin1Char('/')) && folder.size() > 1)
        folder.chop(1);
    if (!ok) {
        checkFailed(folder, errText.isEmpty() ? QStringLiteral("download failed") : errText);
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
    const QString addressProblem = published.exeUrl.isEmpty()
                                       ? QStringLiteral("the version file gives no address")
                                       : korvelin::downloadAddressProblem(published.exeUrl);
    if (!addressProblem.isEmpty()) {
        checkFailed(
            folder,
            QStringLiteral("version %1 not offered: %2").arg(published.version, addressProblem));
        return;
    }
    {
        QMutexLocker lock(&m_resultMutex);
        m_expectedSha256 = published.sha256;
    }
    Q_EMIT systemupdata(true, QStringLiteral("%1|%2").arg(published.version, published.exeUrl));
}

void QProcessWorkThread::checkFailed(const QString& folder, const QString& reason) {
    // Nothing of a failed check stays to be read as the published version later.
    const QString name = korvelin::downloadFileName(m_args.value(0));
    if (!folder.isEmpty() && !name.isEmpty()) {
        QFile::remove(folder + QLatin1Char('/') + name);
        QDir().rmdir(folder); // only when nothing else is in it
    }
    const qint64 now = m_now ? m_now() : QDateTime::currentMSecsSinceEpoch();
    const auto last = m_failureLogged.constFind(reason);
    if (last == m_failureLogged.constEnd() || now - *last >= kFailureLogIntervalMs) {
        m_failureLogged.insert(reason, now);
        const QString line =
            QStringLiteral("update check of %1 failed: %2")
                .arg(korvelin::logSafe(m_args.value(0)), korvelin::logSafe(reason));
        korvelin::writeLog(QStringLiteral("QProcessWorkThread: ") + line);
        std::fprintf(stderr, "korvelin: %s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
    }
    Q_EMIT systemupdata(false, QString());
}

void QProcessWorkThread::on_Step(qint64 filesize, qint64 DownSize, uchar DownStup) {
    Q_EMIT Out_Step(filesize, DownSize, DownStup);
}

void QProcessWorkThread::on_DownUpdaExeSucceed(QString) {
    korvelin::ReplaceRequest request;
    {
        QMutexLocker lock(&m_resultMutex);
        request.downloadedFile = m_downloadedFile;
        request.expectedSize = m_downloadedSize;
        request.sha256 = m_expectedSha256;
    }
    request.installedFile = installedProgram();
    request.waitPid = QCoreApplication::applicationPid();
    request.scriptFolder = korvelin::programDataFolder();
    QString error;
    if (!korvelin::startReplacement(request, &error)) {
        const QString text = QStringLiteral("更新失败: ") + error;
        korvelin::writeLog(text);
        korvelin::popupMessage(text);
        Q_EMIT replaceFinished(false, error);
        return;
    }
    korvelin::writeLog(QStringLiteral("更新: ") + request.installedFile);
    Q_EMIT replaceFinished(true, QString());
    if (m_quit)
        m_quit();
}
