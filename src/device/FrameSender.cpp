#include "device/FrameSender.h"

#include "core/ProcessorName.h"
#include "device/HidDeviceRecord.h"
#include "device/ReportPackets.h"

#include <QThread>
#include <cstring>
#include <utility>
#include <vector>

namespace korvelin {

namespace {
const unsigned char* bytes(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}
} // namespace

int sendCableFrame(HidDeviceRecord* record, unsigned char* frame) {
    if (!record || !frame)
        return -1;
    if (!isValidRecord(record))
        return -2;
    // Written into the caller's frame before the length is checked, so the header bytes change
    // even when nothing is sent.
    writeFrameHeader(frame, record->reportId);
    const size_t length = record->featureReportLength;
    if (length == kFrameSize)
        return hidSendFeatureReport(record, frame, length);
    if (length == 0)
        return -1;
    // A collection with another feature length gets the frame cut or zero-padded to it.
    std::vector<unsigned char> report(length, 0);
    // With a length of 64 the first 64 bytes go out; with 600 the whole frame is followed by 80
    // zeros.
    std::memcpy(report.data(), frame, qMin<size_t>(length, kFrameSize));
    return hidSendFeatureReport(record, report.data(), report.size());
}

int cableFrameDelayMs(const HidDeviceRecord* record) {
    return 20 + (record ? record->extraDelay.load() : 0);
}

int sendSingleColour(HidDeviceRecord* record, const unsigned char* frame) {
    if (!record || !frame)
        return -1;
    const QByteArray report = buildSingleColourReport(frame);
    return hidWrite(record, bytes(report), report.size());
}

int sendColourGroups(HidDeviceRecord* record, const unsigned char* frame,
                     const std::function<void()>& afterChunk,
                     const std::function<void()>& beforeChunk) {
    if (!record || !frame)
        return -1;
    if (!isValidRecord(record))
        return -2;
    const QList<QByteArray> reports = buildColourGroupReports(buildColourGroupPayload(frame));
    for (const QByteArray& report : reports) {
        if (beforeChunk)
            beforeChunk();
        const int written = hidWrite(record, bytes(report), report.size());
        if (written < 0)
            return written;
        if (afterChunk)
            afterChunk();
    }
    return reports.size();
}

int sendWirelessBlank(HidDeviceRecord* record) {
    if (!record)
        return -1;
    const QByteArray report = buildWirelessBlankReport(record->reportId);
    return hidWrite(record, bytes(report), report.size());
}

FrameSender::FrameSender() : m_amd(korvelin::amdProcessor()) {}

FrameSender::FrameSender(bool amdProcessor) : m_amd(amdProcessor) {}

void FrameSender::pause(int ms) const {
    if (ms <= 0)
        return;
    if (m_sleeper) {
        m_sleeper(ms);
    } else if (m_defer) {
        // Whatever was owed before was paid ahead of the report this pause follows.
        m_owedMs = ms;
    } else {
        QThread::msleep(static_cast<unsigned long>(ms));
    }
}

void FrameSender::payOwedPause() const {
    if (m_owedMs > 0)
        QThread::msleep(static_cast<unsigned long>(m_owedMs));
    m_owedMs = 0;
}

void FrameSender::setDeferPauses(bool defer) {
    // What is still owed is slept now, so leaving the mode carries no debt over.
    if (!defer)
        payOwedPause();
    m_defer = defer;
}

int FrameSender::takeOwedPause() {
    // The wait passes to the caller: the next send() no longer sleeps for it.
    return std::exchange(m_owedMs, 0);
}

void FrameSender::mirror(const Frame& frame) const {
    if (m_mirror)
        m_mirror(QByteArrayView(frame.data(), qsizetype(kFrameSize)));
}

void FrameSender::sendFrame(Frame& frame) {
    if (!m_record)
        return;
    mirror(frame);
    send(m_record.get(), frame);
}

void FrameSender::sendBlank() {
    switch (blankKind(m_record.get())) {
    case Blank::DarkFrame: {
        Frame dark{};
        sendFrame(dark);
        break;
    }
    case Blank::ClearReport: {
        sendClear(m_record.get());
        // The page knows this marker as "keyboard dark".
        const Frame cleared{'c', 'l', 'e', 'a', 'r'};
        mirror(cleared);
        break;
    }
    case Blank::None:
        break;
    }
}

bool FrameSender::wireless() const {
    return isWirelessLink(m_record.get());
}

void FrameSender::pauseWithinFrame(int ms) {
    if (ms <= 0)
        return;
    if (m_sleeper)
        m_sleeper(ms);
    else
        QThread::msleep(static_cast<unsigned long>(ms));
}

void FrameSender::send(HidDeviceRecord* record, Frame& frame) const {
    if (!record)
        return;
    payOwedPause();
    if (isWirelessLink(record)) {
        if (frame[kFrameSingleColourByte] == 0xFF) {
            sendSingleColour(record, frame.data());
            pause(kSingleColourDelayMs);
        } else {
            const int delay = m_amd ? kAmdChunkDelayMs : kChunkDelayMs;
            sendColourGroups(
                record, frame.data(), [this, delay] { pause(delay); }, [this] { payOwedPause(); });
        }
        return;
    }
    sendCableFrame(record, frame.data());
    pause(cableFrameDelayMs(record));
}

FrameSender::Blank FrameSender::blankKind(const HidDeviceRecord* record) {
    if (!record)
        return Blank::None;
    // The feature length is tested first, so a record matching both shapes gets the dark frame.
    if (record->featureReportLength == kFrameSize)
        return Blank::DarkFrame;
    if (record->inputReportLength == kWirelessReportSize)
        return Blank::ClearReport;
    return Blank::None;
}

void FrameSender::sendClear(HidDeviceRecord* record) const {
    payOwedPause();
    sendWirelessBlank(record);
}

} // namespace korvelin
