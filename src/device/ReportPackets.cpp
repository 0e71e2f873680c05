/*
 * Builds outgoing reports and reads replies as plain byte arrays, with no state between calls.
 * Builders start from a zeroed buffer, so bytes they do not set go out as 0, and a checksum is
 * written last because it covers the bytes before it. A wireless frame takes two steps:
 * buildColourGroupPayload groups the LEDs by colour, then buildColourGroupReports cuts the stream
 * into reports. formatDeviceCode checks only the length, so the reply readers must judge a buffer
 * first.
 */
#include "device/ReportPackets.h"

#include <QHash>
#include <cstring>

namespace korvelin {

namespace {
unsigned char* bytes(QByteArray& a) {
    return reinterpret_cast<unsigned char*>(a.data());
}
void setChecksum20(QByteArray& report) {
    report[19] = static_cast<char>(checksum20(bytes(report)));
}
void setChecksum64(QByteArray& report) {
    report[63] = static_cast<char>(checksum64(bytes(report)));
}
} // namespace

quint8 checksum20(const unsigned char* report) {
    unsigned sum = 0;
    for (int i = 0; i < 19; ++i)
        sum += report[i];
    return static_cast<quint8>(sum & 0xFF);
}

quint8 checksum64(const unsigned char* report) {
    unsigned sum = 0;
    for (int i = 0; i < 63; ++i)
        sum += report[i];
    // Only the low byte counts, so an unsigned wrap does no harm: a sum of 0x1F0 gives 0x0F.
    return static_cast<quint8>((0xFF - sum) & 0xFF);
}

// `frame` must have room for 8 bytes; the colours from byte 8 on are untouched.
void writeFrameHeader(unsigned char* frame, quint8 reportId) {
    static const unsigned char header[7] = {0x08, 0x00, 0x00, 0x01, 0x00, 0x7A, 0x01};
    frame[0] = reportId;
    std::memcpy(frame + 1, header, sizeof header);
}

QByteArray buildSingleColourReport(const unsigned char* frame) {
    QByteArray report(kWirelessReportSize, '\0');
    const unsigned char head[5] = {0x13, 0x88, 0x01, 0x00, 0x23};
    std::memcpy(bytes(report), head, sizeof head);
    std::memcpy(bytes(report) + 5, frame + kFrameHeaderSize, 3);
    setChecksum20(report);
    return report;
}

// If LEDs 0 and 2 are red, LED 1 blue and the rest black, the stream is FF 00 00 02 00 02, then 00
// 00 FF 01 01.
QByteArray buildColourGroupPayload(const unsigned char* frame) {
    // Colours in the order of their first LED keep the stream deterministic.
    QList<quint32> order;
    QHash<quint32, QByteArray> leds;
    for (int k = 0; k < kWirelessLedCount; ++k) {
        const unsigned char* c = frame + kFrameHeaderSize + 3 * k;
        const quint32 colour = c[0] | (c[1] << 8) | (quint32(c[2]) << 16);
        // Black LEDs are left out, so an all-black frame gives an empty stream and no chunk
        // reports.
        if (colour == 0)
            continue;
        auto it = leds.find(colour);
        if (it == leds.end()) {
            order.append(colour);
            it = leds.insert(colour, QByteArray());
        }
        // The highest number, 128, still fits the byte.
        it->append(static_cast<char>(k));
    }
    QByteArray payload;
    for (quint32 colour : order) {
        const QByteArray& members = leds[colour];
        payload.append(static_cast<char>(colour & 0xFF));
        payload.append(static_cast<char>((colour >> 8) & 0xFF));
        payload.append(static_cast<char>((colour >> 16) & 0xFF));
        payload.append(static_cast<char>(members.size())); // at most 129
        payload.append(members);
    }
    return payload;
}

QList<QByteArray> buildColourGroupReports(const QByteArray& payload) {
    QList<QByteArray> reports;
    // Rounds up: 14 bytes make one chunk, 15 make two, 0 make none.
    const int count = (payload.size() + kColourGroupChunkBytes - 1) / kColourGroupChunkBytes;
    // 129 LEDs of distinct colours make 645 bytes, 47 chunks: the count always fits a byte.
    for (int i = 0; i < count; ++i) {
        const QByteArray chunk = payload.mid(i * kColourGroupChunkBytes, kColourGroupChunkBytes);
        QByteArray report(kWirelessReportSize, '\0');
        report[0] = char(0x13);
        report[1] = char(0x88);
        report[2] = static_cast<char>(count);
        report[3] = static_cast<char>(i);
        // A full chunk gives 0x1E and fills bytes 5 to 18, leaving byte 19 for the checksum; a
        // last chunk of 11 bytes gives 0x1B.
        report[4] = static_cast<char>(0x10 + chunk.size());
        std::memcpy(bytes(report) + 5, chunk.constData(), chunk.size());
        setChecksum20(report);
        reports.append(report);
    }
    return reports;
}

// The colour bytes stay 0, so with id 0x13 this equals buildSingleColourReport for a black LED 0.
QByteArray buildWirelessBlankReport(quint8 reportId) {
    QByteArray report(kWirelessReportSize, '\0');
    report[0] = static_cast<char>(reportId);
    report[1] = char(0x88);
    report[2] = char(0x01);
    report[3] = char(0x00);
    report[4] = char(0x23);
    setChecksum20(report);
    return report;
}

QByteArray buildWirelessCodeQuery() {
    QByteArray report(kWirelessReportSize, '\0');
    report[0] = char(0x13);
    report[1] = char(0x05);
    report[2] = char(0x01);
    setChecksum20(report);
    return report;
}

// Same leading bytes as buildLongCodeQuery, but without a checksum.
QByteArray buildFeatureCodeQuery(quint8 reportId) {
    QByteArray report(kFrameSize, '\0');
    report[0] = static_cast<char>(reportId);
    report[1] = char(0x82);
    report[2] = char(0x01);
    report[4] = char(0x01);
    report[6] = char(0x06);
    return report;
}

QByteArray buildLongCodeQuery(quint8 reportId, int length) {
    // At least 64 bytes, because the checksum is written at index 63. In a longer report it stays
    // there and the tail is zero.
    QByteArray report(qMax(length, kLongReportSize), '\0');
    report[0] = static_cast<char>(reportId);
    report[1] = char(0x82);
    report[2] = char(0x01);
    report[4] = char(0x01);
    report[6] = char(0x06);
    setChecksum64(report);
    return report;
}

QByteArray buildAudioModeQuery(int length) {
    QByteArray report(qMax(length, kLongReportSize), '\0');
    const unsigned char head[7] = {0x09, 0x82, 0x09, 0x00, 0x01, 0x01, 0x13};
    std::memcpy(bytes(report), head, sizeof head);
    setChecksum64(report);
    return report;
}

QString formatDeviceCode(const QByteArray& buffer, int offset) {
    // Offset 7, for example, needs at least 13 bytes.
    if (offset < 0 || buffer.size() < offset + 6)
        return QString();
    return QString::fromLatin1(buffer.mid(offset, 6).toHex());
}

bool isWirelessCodeReply(const QByteArray& buffer, int bytesRead) {
    // bytesRead tells whether anything arrived; the size check only protects the index.
    return bytesRead > 0 && buffer.size() > 1 && quint8(buffer[1]) == 0x05;
}

bool isLongCodeReply(const QByteArray& buffer) {
    // Byte 7 is also where the code starts (kLongCodeOffset), so a buffer still all zero counts as
    // no reply.
    return buffer.size() > 7 && buffer[7] != 0;
}

bool isAudioModeReply(const QByteArray& buffer) {
    // The size check covers byte 27, so after true both kAudioModeByte and kSideModeByte can be
    // read.
    return buffer.size() > kSideModeByte && quint8(buffer[1]) == 0x82 && quint8(buffer[2]) == 0x09;
}

} // namespace korvelin
