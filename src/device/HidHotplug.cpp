// The device manager's side of hot-plug: what an arrival or a removal means for the
// current keyboard.
#include "device/HID_API.h"
#include "device/HotplugSource.h"

#include "core/LogCategories.h"

using namespace korvelin;

void HID_API::startHotplug(std::unique_ptr<HotplugSource> source) {
    if (!source)
        return;
    HotplugSource* watcher = source.release();
    watcher->setParent(this);
    connect(watcher, &HotplugSource::deviceChanged, this, &HID_API::onDeviceChange);
    if (!watcher->start())
        qCWarning(lcDevice, "no device notifications; hot-plug is not followed");
}

void HID_API::onDeviceChange(bool arrived, quint16 vid, quint16 pid) {
    const HidDevicePtr present = currentDevice();
    qCDebug(lcDevice, "hot-plug: %s %04x:%04x (asked for: %s %04x:%04x, %s)",
            arrived ? "arrival or change" : "removal", unsigned(vid), unsigned(pid),
            code.isEmpty() ? "nothing" : qPrintable(code), unsigned(this->vid), unsigned(this->pid),
            present ? "one in use" : "none in use");
    if (arrived) {
        if (present && isValidRecord(present.get()))
            return; // the keyboard is in use already
        if (!present && (vid != this->vid || pid != this->pid))
            return;
        if (code.isEmpty())
            return; // nothing was ever asked for, so there is nothing to reopen
        if (m_reopening) {
            m_arrivedDuringReopen = true; // looked at again when the one in flight is done
            return;
        }
        startReopen();
        return;
    }

    if (m_reopening && vid == m_reopening->vid && pid == m_reopening->pid)
        m_removedDuringReopen = true; // what it opens may be gone already
    if (!present || vid != this->vid || pid != this->pid)
        return;
    if (listPresentInstances(m_transport, vid, pid).contains(present->instanceNumber))
        return; // another collection or keyboard with these ids went away
    // Useless now (a return opens a new one). Closing waits for a write in flight; a frame
    // that still holds the record gets -2 from then on.
    setCurrentDevice(nullptr);
    hidClose(present.get());
    Q_EMIT Out_device();
}

void HID_API::startReopen() {
    // Opening and the code query take up to a few hundred ms: the page's commands and pings
    // must not wait for them.
    const ReopenAsk ask = currentAsk();
    m_reopening = ask;
    m_arrivedDuringReopen = false;
    m_removedDuringReopen = false;
    // The last body posted its result as its last step: it is about to return, if it has not.
    m_reopenThread.waitFinished(1000);
    {
        std::lock_guard lock(m_reopenResultMutex);
        m_reopenResult.reset();
    }
    const bool started = m_reopenThread.start([this, ask] {
        HidDevicePtr record = openDeviceByCode(ask.code, ask.vid, ask.pid, 9, ask.isCable);
        {
            std::lock_guard lock(m_reopenResultMutex);
            m_reopenResult = std::move(record);
        }
        QMetaObject::invokeMethod(
            this, [this] { takeReopenResult(); }, Qt::QueuedConnection);
    });
    if (!started) {
        m_reopening.reset();
        qCWarning(lcDevice, "hot-plug: the keyboard's reopening could not start");
    }
}

void HID_API::takeReopenResult() {
    std::optional<HidDevicePtr> result;
    {
        std::lock_guard lock(m_reopenResultMutex);
        result.swap(m_reopenResult);
    }
    if (result && m_reopening)
        finishReopen(std::move(*result));
}

void HID_API::settleReopen() {
    if (!m_reopening)
        return;
    // The open and the query are bounded by the transport's time-outs (5 s for the query).
    if (!m_reopenThread.waitFinished(10000)) {
        qCWarning(lcDevice, "hot-plug: the keyboard's reopening did not end in time");
        return;
    }
    takeReopenResult();
}

void HID_API::finishReopen(HidDevicePtr record) {
    const ReopenAsk ask = *m_reopening;
    m_reopening.reset();
    const bool again = m_arrivedDuringReopen;
    const HidDevicePtr present = currentDevice();
    // Taken only while nothing changed meanwhile: the page asked for another keyboard, or a
    // command opened one. After a removal with these ids the record is kept only while its
    // interface is listed and did not come back since (a return makes a new record).
    bool wanted =
        currentAsk() == ask && !code.isEmpty() && !(present && isValidRecord(present.get()));
    if (record && wanted && m_removedDuringReopen)
        wanted =
            !again &&
            listPresentInstances(m_transport, ask.vid, ask.pid).contains(record->instanceNumber);
    if (record && wanted) {
        setCurrentDevice(std::move(record));
        Q_EMIT in_device();
        return;
    }
    if (record)
        hidClose(record.get());
    else
        qCDebug(lcDevice, "hot-plug: keyboard %s not opened", qPrintable(ask.code));
    if (again)
        onDeviceChange(true, ask.vid, ask.pid); // the same rules as for a new arrival
}
