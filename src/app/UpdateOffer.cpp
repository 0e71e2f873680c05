/*
 * Checks for a new version on a timer and turns a worker's positive answer into a question for the
 * owner. A check leaves as the ProcessWork signal and its result comes back to on_SysTemUpdata,
 * which drops what cannot be offered, asks through the hooks and hands an accepted address to the
 * worker. start() arms the first check, and each check arms the next.
 */
#include "app/UpdateOffer.h"

#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/UiHooks.h"
#include "update/QCurl.h"
#include "update/QProcessWorkThread.h"
#include "update/SelfReplace.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringList>
#include <QTimer>

namespace korvelin {

namespace {
// Marked for translation but used as source text: the offer is built from these pieces and
// shownUpdateOffer searches for the same ones, so both places must share the constants.
const char* const kNewVersion = QT_TRANSLATE_NOOP("UpdateOffer", " 发现新的版本: v");
const char* const kUsePackageManager =
    QT_TRANSLATE_NOOP("UpdateOffer", "请使用系统的软件包管理器安装更新");
} // namespace

QString shownUpdateOffer(const QString& text) {
    QString shown = text;
    for (const char* source : {kNewVersion, kUsePackageManager})
        shown.replace(QString::fromUtf8(source),
                      QCoreApplication::translate("UpdateOffer", source));
    return shown;
}

UpdateOffer::UpdateOffer(UpdateSettings settings, const UiHooks& hooks, QObject* parent)
    : QObject(parent), m_settings(settings), m_hooks(hooks) {
    m_worker = new QProcessWorkThread(m_settings, this);
    connect(this, &UpdateOffer::ProcessWork, m_worker, &QProcessWorkThread::on_Work);
    connect(m_worker, &QProcessWorkThread::systemupdata, this, &UpdateOffer::on_SysTemUpdata);
    connect(m_worker, &QProcessWorkThread::workFinish, this, &UpdateOffer::on_workFinish);
    connect(m_worker, &QProcessWorkThread::unrarSuccss, this, &UpdateOffer::on_unrarSuccss);
    m_updateTimer = new QTimer(this);
    // Single shot because checkForUpdate rearms it with a different delay: 10 seconds before the
    // first check, 86,400,000 ms after each one. A direct call to checkForUpdate also restarts the
    // wait.
    m_updateTimer->setSingleShot(true);
    connect(m_updateTimer, &QTimer::timeout, this, &UpdateOffer::checkForUpdate);
}

UpdateOffer::~UpdateOffer() = default;

void UpdateOffer::start() {
    // No address, no check: the program never reaches out on its own.
    if (!m_settings.versionUrl().isEmpty())
        m_updateTimer->start(kFirstUpdateCheckMs);
}

void UpdateOffer::stop() {
    m_worker->stop();
}

void UpdateOffer::on_workFinish(uchar, QString) {}

void UpdateOffer::on_unrarSuccss(uchar, QString) {}

void UpdateOffer::checkForUpdate() {
    const QString url = m_settings.versionUrl();
    // The address is read again at each check. Once it is empty, this return skips the rearming
    // and the daily chain ends.
    if (url.isEmpty())
        return;
    Q_EMIT ProcessWork(QProcessWorkThread::CheckVersion,
                       QProcessWorkThread::allocParam(url + QStringLiteral("|") +
                                                      programDataFolder() +
                                                      QStringLiteral("/DownTemp")));
    m_updateTimer->start(kUpdateCheckPeriodMs);
}

void UpdateOffer::on_SysTemUpdata(bool Succeed, QString ret) {
    // One offer at a time: a daily check may come while the box still waits for an answer.
    if (!Succeed || m_offerOpen)
        return;
    m_offerOpen = true;
    // Clears the flag on every return below, a refused address or a No included, so that a later
    // check can offer again.
    const auto closeOffer = qScopeGuard([this] { m_offerOpen = false; });
    // Empty parts are kept so the address stays at index 1 even after an empty version. Without a
    // "|", value(1) gives an empty string instead of failing.
    const QStringList parts = ret.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    // Nobody is asked about a download that would be refused after the Yes.
    if (const QString problem = downloadAddressProblem(parts.value(1)); !problem.isEmpty()) {
        writeLog(QStringLiteral("WebSocketServer: version %1 not offered: %2")
                     .arg(logSafe(parts.value(0)), logSafe(problem)));
        return;
    }
    const QString text = kAppName + QString::fromUtf8(kNewVersion) + parts.value(0);
    // A packaged program is not replaced behind the package manager's back.
    if (!folderWritable(QFileInfo(m_worker->installedProgram()).absolutePath())) {
        // With false the answer is ignored: no download follows this message.
        m_hooks.offerUpdate(text + QLatin1Char('\n') + QString::fromUtf8(kUsePackageManager),
                            false);
        return;
    }
    if (!m_hooks.offerUpdate(text, true))
        return;
    // Both values go into one arg() call, so a "%20" inside the address is not taken for a
    // placeholder, as it could be with chained calls.
    m_worker->startUpdateDownload(
        QStringLiteral("%1|%2/DownTemp").arg(parts.value(1), programDataFolder()));
}

} // namespace korvelin
