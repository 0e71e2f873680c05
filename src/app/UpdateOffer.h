#pragma once
// The update offer: the update worker (its version check runs once kFirstUpdateCheckMs after
// start() and then daily while data.ini "Update/VersionUrl" is set), and the question that
// a newer signed version brings, asked through the UI hooks. A Yes starts the download.
//
// GUI thread only; the worker runs its works on its own thread.

#include "core/Settings.h"

#include <QObject>
#include <QString>

class QProcessWorkThread;
class QTimer;

namespace korvelin {

struct UiHooks;

class UpdateOffer : public QObject {
    Q_OBJECT
public:
    static constexpr int kFirstUpdateCheckMs = 10000;
    static constexpr int kUpdateCheckPeriodMs = 24 * 60 * 60 * 1000;

    // `hooks` and the settings' store must outlive the offer; the worker is its child.
    UpdateOffer(UpdateSettings settings, const UiHooks& hooks, QObject* parent = nullptr);
    ~UpdateOffer() override;

    // Arms the first check; without an address nothing is ever checked.
    void start();
    // Ends a download in progress and the worker's thread (the page's "quit").
    void stop();

    QProcessWorkThread* worker() const { return m_worker; }
    QTimer* updateTimer() const { return m_updateTimer; }

Q_SIGNALS:
    void ProcessWork(int Id, char* Webpram);

public Q_SLOTS:
    // The worker's report of a check: offered when `Succeed`, `ret` being "VERSION|URL".
    void on_SysTemUpdata(bool Succeed, QString ret);
    void checkForUpdate();

private Q_SLOTS:
    void on_workFinish(uchar Code, QString Text);
    void on_unrarSuccss(uchar Code, QString Text);

private:
    UpdateSettings m_settings;
    const UiHooks& m_hooks;
    QProcessWorkThread* m_worker = nullptr;
    QTimer* m_updateTimer = nullptr;
    bool m_offerOpen = false;
};

// The update offer's text (as the hooks receive it, and as it is logged) in the owner's
// language, for the box that shows it.
QString shownUpdateOffer(const QString& text);

} // namespace korvelin
