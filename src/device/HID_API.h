#pragma once
// The device manager: finds the keyboard collection that answers with the device code the
// page asked for and keeps it as the current device. Start-up makes one on its HID
// transport and hands it to whoever needs it. Every operation runs on the GUI thread; the
// drawing side only takes its own reference to the current record (currentDevice()). The
// one exception is a keyboard's return: its reopening and code query run on a thread of the
// manager's own, and the result is taken on the GUI thread.

#include "core/WorkerThread.h"
#include "device/HidDeviceRecord.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

namespace korvelin {
class HotplugSource;
} // namespace korvelin

class HID_API : public QObject {
    Q_OBJECT
public:
    // `transport` must outlive the manager.
    explicit HID_API(korvelin::HidTransport& transport, QObject* parent = nullptr);
    ~HID_API() override;

    // Opens the collections of the ids that fit the link kind and keeps the one answering
    // with FindCode (the highest instance number when several do); false when none does. The
    // ids are what the manager asks for from now on, also at a later arrival.
    bool initializationHids(const QString& FindCode, quint16 FIndVid, quint16 FIndPid,
                            bool IsCable);
    // Lighting collections (hidOpenLighting) of vid/pid fitting isCable (feature length 520,
    // or input length 20); empty while `code` is empty.
    QList<HidDevicePtr> collectCandidates();
    // The parked record of this code (others are closed and dropped), or null.
    HidDevicePtr findParkedDevice(const QString& code);
    // Keeps a replaced record for a later switch back, unless one with its instance
    // number is parked already (the record is then closed).
    void parkDevice(const HidDevicePtr& record);
    // Cable: the first 64/64/520 lighting collection answering with `code` (any letter
    // case), asked with reportId. Wireless: the first 20/20 one, taken without a query.
    // Touches nothing but the transport, so the reopening thread may call it.
    HidDevicePtr openDeviceByCode(const QString& code, quint16 vid, quint16 pid, quint8 reportId,
                                  bool isCable) const;
    // The page went away: ids cleared, no current device. The dropped record is closed
    // (which waits for a frame in flight) and forgotten by every map.
    void resetDevice();

    // The keyboard in use, as a reference of the caller's own (any thread).
    HidDevicePtr currentDevice() const;
    void setCurrentDevice(HidDevicePtr record);
    // A switch: `record` (opened for these ids) is the keyboard in use from now on and the one
    // asked for at its return; the one it replaces is parked.
    void switchToDevice(HidDevicePtr record, const QString& code, quint16 vid, quint16 pid,
                        bool isCable);

    // Watches arrivals and removals through `source` (kept as a child) from now on.
    void startHotplug(std::unique_ptr<korvelin::HotplugSource> source);
    // One arrival or removal of a collection with these ids: reopens the keyboard that was
    // initialised when it comes back (off the GUI thread; in_device follows once it is the
    // current device), closes the current record when it goes.
    void onDeviceChange(bool arrived, quint16 vid, quint16 pid);
    // A reopening started by an arrival has not been taken yet.
    bool reopenInFlight() const { return m_reopening.has_value(); }
    // Before the page's own choice of a keyboard: a reopening in flight is waited for (it is
    // at most one open and one code query) and taken at once, so the page is answered as if
    // the keyboard had come back before it asked.
    void settleReopen();

    QString code;
    QMap<quint32, HidDevicePtr> devices; // last initialisation, by instance number
    quint16 vid = 0;
    quint16 pid = 0;
    bool isCable = true;
    QMap<quint32, HidDevicePtr> parked; // from earlier switches, by instance number

Q_SIGNALS:
    void in_device();
    void Out_device();

private:
    void closeRecord(const HidDevicePtr& record);

    // What a reopening was started for; its result is used only while the manager still asks
    // for the same keyboard.
    struct ReopenAsk {
        QString code;
        quint16 vid = 0;
        quint16 pid = 0;
        bool isCable = true;
        friend bool operator==(const ReopenAsk&, const ReopenAsk&) = default;
    };
    ReopenAsk currentAsk() const { return {code, vid, pid, isCable}; }
    void startReopen();
    void finishReopen(HidDevicePtr record);
    // The reopening thread's result, taken once: by the queued call or by settleReopen().
    void takeReopenResult();

    korvelin::HidTransport& m_transport;
    mutable std::mutex m_currentMutex;
    HidDevicePtr m_current; // guarded by m_currentMutex

    // GUI thread only.
    std::optional<ReopenAsk> m_reopening;
    bool m_arrivedDuringReopen = false;
    bool m_removedDuringReopen = false;
    std::mutex m_reopenResultMutex;
    std::optional<HidDevicePtr> m_reopenResult; // guarded by m_reopenResultMutex
    // Last member: it ends first, before anything its body uses.
    korvelin::WorkerThread m_reopenThread{QStringLiteral("korvelin-reopen")};
};
