#include "device/ReportProtocol.h"

#include "core/Log.h"
#include "device/HidDeviceRecord.h"
#include "device/ReportPackets.h"

#include <QThread>
#include <cstring>
#include <vector>

namespace korvelin {

namespace {
unsigned char* bytes(QByteArray& a) {
    return reinterpret_cast<unsigned char*>(a.data());
}
const unsigned char* bytes(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}

constexpr int kWirelessPasses = 4;
constexpr int kWirelessReadsPerPass = 30;
constexpr int kReadTimeoutMs = 20;
constexpr int kLongCodeReads = 10;
constexpr int kAudioModeReads = 10;
} // namespace

int sendCableFrame(HidDeviceRecord* record, unsigned char* frame) {
    if (!record || !frame)
        return -1;
    if (!isValidRecord(record))
        return -2;
    writeFrameHeader(frame, record->reportId);
    const size_t length = record->featureReportLength;
    if (length == kFrameSize)
        return hidSendFeatureReport(record, frame, length);
    if (length == 0)
        return -1;
    // A collection with another feature length gets the frame cut or zero-padded to it.
    std::vector<unsigned char> report(length, 0);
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

int sendColourGroups(HidDeviceRecord* record, const unsigned char* frame, int chunkDelayMs) {
    if (!record || !frame)
        return -1;
    if (!isValidRecord(record))
        return -2;
    const QList<QByteArray> reports = buildColourGroupReports(buildColourGroupPayload(frame));
    for (const QByteArray& report : reports) {
        const int written = hidWrite(record, bytes(report), report.size());
        if (written < 0)
            return written;
        if (chunkDelayMs > 0)
            QThread::msleep(chunkDelayMs);
    }
    return reports.size();
}

int sendWirelessBlank(HidDeviceRecord* record) {
    if (!record)
        return -1;
    const QByteArray report = buildWirelessBlankReport(record->reportId);
    return hidWrite(record, bytes(report), report.size());
}

QString queryDeviceCode(HidDeviceRecord* record, const QString& askedCode, bool useFeature) {
    if (!isValidRecord(record))
        return QString();

    if (useFeature) {
        if (record->featureReportLength != kFrameSize)
            return QString();
        // "0a" models take their requests and frames on report 9 and need a longer pause.
        const bool slowModel =
            askedCode.left(2).compare(QLatin1String("0a"), Qt::CaseInsensitive) == 0;
        record->reportId = slowModel ? 9 : 6;
        record->extraDelay = slowModel ? 15 : 0;
        QByteArray buffer = buildFeatureCodeQuery(record->reportId);
        hidSendFeatureReport(record, bytes(buffer), buffer.size());
        QThread::msleep(10);
        hidGetFeatureReport(record, bytes(buffer), buffer.size());
        return formatDeviceCode(buffer, kFeatureCodeOffset);
    }

    const QByteArray query = buildWirelessCodeQuery();
    const int readLength =
        record->outputReportLength > 0 ? record->outputReportLength : kWirelessReportSize;
    QByteArray buffer(qMax(readLength, kWirelessReportSize), '\0');
    for (int pass = 0; pass < kWirelessPasses; ++pass) {
        hidWrite(record, bytes(query), query.size());
        for (int attempt = 0; attempt < kWirelessReadsPerPass; ++attempt) {
            buffer.fill('\0');
            const int got = hidReadTimeout(record, bytes(buffer), readLength, kReadTimeoutMs);
            if (isWirelessCodeReply(buffer, got))
                break;
        }
        if (!record->deviceCode.isEmpty())
            break;
    }
    return formatDeviceCode(buffer, kWirelessCodeOffset);
}

QString queryCodeAndMode(HidDeviceRecord* record) {
    if (!isValidRecord(record))
        return QString();
    const int length = static_cast<int>(record->inputReportLength);
    if (length < kLongReportSize || record->outputReportLength < kLongReportSize)
        return QString();

    QByteArray buffer(length, '\0');
    const QByteArray codeQuery = buildLongCodeQuery(record->reportId, length);
    hidWrite(record, bytes(codeQuery), length);
    QThread::msleep(20);
    buffer.fill('\0');
    for (int i = 0; i < kLongCodeReads && !isLongCodeReply(buffer); ++i)
        hidReadTimeout(record, bytes(buffer), length, kReadTimeoutMs);
    QString code;
    if (isLongCodeReply(buffer)) {
        code = formatDeviceCode(buffer, kLongCodeOffset);
        setDeviceCode(record, code);
    }

    const QByteArray modeQuery = buildAudioModeQuery(length);
    hidWrite(record, bytes(modeQuery), length);
    record->audioMode = 0;
    for (int i = 0; i < kAudioModeReads; ++i) {
        buffer.fill('\0');
        buffer[0] = char(0x09);
        hidReadTimeout(record, bytes(buffer), length, kReadTimeoutMs);
        if (!isAudioModeReply(buffer))
            continue;
        const quint8 mode = quint8(buffer[kAudioModeByte]);
        if (mode == 1) {
            writeLog(QStringLiteral("Activate Audion"));
        } else if (mode == 5) {
            writeLog(QStringLiteral("Activate Audion And Side"));
            record->sideMode = quint8(buffer[kSideModeByte]);
        } else if (mode == 0) {
            writeLog(QStringLiteral("Disbel Audion"));
        }
        record->audioMode = mode;
    }
    return code;
}

} // namespace korvelin
