#pragma once
// Fixtures for the frame-sending tests: a keyboard record whose reports are recorded
// instead of sent, with a sender bound to it, and a page stand-in that keeps the mirrored
// frames.

#include "FrameRecorder.h"
#include "device/FrameSender.h"
#include "device/HidDeviceRecord.h"
#include "effects/QAudioEffctBass.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <chrono>
#include <memory>

namespace sendtest {

struct SentReport {
    enum Kind { Output, Feature };
    Kind kind = Output;
    QByteArray bytes;
    // When the keyboard got it: the pace between reports is measured here.
    std::chrono::steady_clock::time_point at;
};

// Every report the record was given, in order. Shared with the connection, which the
// record owns.
struct ReportLog {
    mutable QMutex mutex;
    QList<SentReport> reports;

    QList<SentReport> all() const {
        QMutexLocker lock(&mutex);
        return reports;
    }
    qsizetype size() const {
        QMutexLocker lock(&mutex);
        return reports.size();
    }
};

class RecordingConnection : public korvelin::HidConnection {
public:
    explicit RecordingConnection(std::shared_ptr<ReportLog> log) : m_log(std::move(log)) {}
    int write(const unsigned char* data, size_t length) override {
        return record(SentReport::Output, data, length);
    }
    int read(unsigned char*, size_t, int) override { return 0; }
    int sendFeature(const unsigned char* data, size_t length) override {
        return record(SentReport::Feature, data, length);
    }
    int getFeature(unsigned char*, size_t) override { return -1; }
    QString lastError() const override { return {}; }

private:
    int record(SentReport::Kind kind, const unsigned char* data, size_t length) {
        QMutexLocker lock(&m_log->mutex);
        m_log->reports.append({kind,
                               QByteArray(reinterpret_cast<const char*>(data), qsizetype(length)),
                               std::chrono::steady_clock::now()});
        return int(length);
    }
    std::shared_ptr<ReportLog> m_log;
};

enum class Link { Cable, CableExtraDelay, Wireless };

// An open record of the given link with a recording connection, and the sink for it.
struct TestKeyboard {
    explicit TestKeyboard(Link link) : log(std::make_shared<ReportLog>()) {
        record = std::make_shared<HidDeviceRecord>();
        if (link == Link::Wireless) {
            record->inputReportLength = 20;
            record->outputReportLength = 20;
            record->featureReportLength = 0;
            record->linkKind = HidDeviceRecord::kLinkWireless;
            record->reportId = 0;
        } else {
            record->inputReportLength = 64;
            record->outputReportLength = 64;
            record->featureReportLength = 520;
            record->linkKind = HidDeviceRecord::kLinkCable;
            record->reportId = link == Link::CableExtraDelay ? 9 : 6;
            record->extraDelay = link == Link::CableExtraDelay ? 15 : 0;
        }
        record->connection = std::make_unique<RecordingConnection>(log);
        record->validity = HidDeviceRecord::kValidMarker;
        sender.bind(record);
    }
    HidDeviceRecord* get() const { return record.get(); }
    HidDevicePtr shared() const { return record; }

    std::shared_ptr<ReportLog> log;
    HidDevicePtr record;
    // Sends to `record`, with the real pauses unless a test sets a sleeper.
    korvelin::FrameSender sender;
};

// Stands in for the server: keeps (and frees) every mirrored frame.
using PageMirror = testsupport::FrameRecorder;

// Colour of the key at `offset` in a 520-byte frame image.
inline QList<int> ledAt(const QByteArray& frame, int offset) {
    return {quint8(frame.at(offset)), quint8(frame.at(offset + 1)), quint8(frame.at(offset + 2))};
}

} // namespace sendtest
