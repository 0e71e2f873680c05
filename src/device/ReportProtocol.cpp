/*
 * Queries a keyboard by writing a request to its record and then reading until a matching reply
 * comes or the reads run out. queryDeviceCode works over a feature report or the wireless reports
 * and returns the code as text; queryCodeAndMode also leaves the code and the audio mode in the
 * record. Both give an empty string for a record that isValidRecord rejects. The pauses and
 * time-outs add up on the calling thread.
 */
#include "device/ReportProtocol.h"

#include "core/Log.h"
#include "device/HidDeviceRecord.h"
#include "device/ReportPackets.h"

#include <QThread>
#include <cstring>
#include <vector>

namespace korvelin {

namespace {
// data() detaches a shared array first, so a read into this pointer cannot change another copy.
// The pointer holds only until the array is resized or destroyed.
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

QString queryDeviceCode(HidDeviceRecord* record, const QString& askedCode, bool useFeature) {
    if (!isValidRecord(record))
        return QString();

    if (useFeature) {
        if (record->featureReportLength != kFrameSize)
            return QString();
        // "0a" models take their requests and frames on report 9 and need a longer pause.
        const bool slowModel =
            askedCode.left(2).compare(QLatin1String("0a"), Qt::CaseInsensitive) == 0;
        // Set before the query is built, because the query carries the report id. Both values stay
        // on the record after the call.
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
    // Tested again because the loop also ends when its reads run out. Without a reply the code
    // already in the record is kept.
    if (isLongCodeReply(buffer)) {
        code = formatDeviceCode(buffer, kLongCodeOffset);
        setDeviceCode(record, code);
    }

    const QByteArray modeQuery = buildAudioModeQuery(length);
    hidWrite(record, bytes(modeQuery), length);
    record->audioMode = 0;
    // There is no early exit: all ten reads run and the last matching reply decides. Without one,
    // audioMode stays at the 0 set above.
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
        // A mode other than 0, 1 or 5 is stored too, just without a log line.
        record->audioMode = mode;
    }
    return code;
}

} // namespace korvelin
