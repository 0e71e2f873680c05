#pragma once
// The bytes of the keyboard's report protocol: packet builders, checksums and reply
// readers. Nothing here touches a device; ReportProtocol sends what these build.

#include "device/Frame.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace korvelin {

// Lighting frame layout (the frame itself: device/Frame.h).
constexpr int kFrameHeaderSize = 8;
constexpr int kFrameSingleColourByte = kFrameSize - 1; // 0xFF: every key in LED 0's colour
constexpr int kWirelessLedCount = 129;                 // LEDs 0..128 reach a wireless receiver
constexpr int kWirelessReportSize = 20;
constexpr int kLongReportSize = 64;
constexpr int kColourGroupChunkBytes = 14;

// Byte 19 = (sum of bytes 0..18) mod 256.
quint8 checksum20(const unsigned char* report);
// Byte 63 = (0xFF - sum of bytes 0..62) mod 256.
quint8 checksum64(const unsigned char* report);

// Cable frame header, written into bytes 0..7 of the frame:
// reportId, 0x08 0x00 0x00 0x01 0x00 0x7A 0x01.
void writeFrameHeader(unsigned char* frame, quint8 reportId);

// Wireless single colour: 0x13 0x88 0x01 0x00 0x23, LED 0's colour, checksum. 20 bytes.
QByteArray buildSingleColourReport(const unsigned char* frame);

// Colour-group stream of a frame: per distinct non-black colour of LEDs 0..128, its red,
// green, blue bytes, the LED count, then the LED numbers ascending. Colours appear in the
// order of their first LED.
QByteArray buildColourGroupPayload(const unsigned char* frame);
// The stream cut into 20-byte chunk reports: 0x13 0x88 count index 0x10+length payload
// ... checksum. Empty for an empty stream.
QList<QByteArray> buildColourGroupReports(const QByteArray& payload);

// Wireless blank: reportId 0x88 0x01 0x00 0x23, checksum. 20 bytes.
QByteArray buildWirelessBlankReport(quint8 reportId);

// Device-code queries.
QByteArray buildWirelessCodeQuery();               // 0x13 0x05 0x01 ... byte 19 0x19
QByteArray buildFeatureCodeQuery(quint8 reportId); // 520 bytes: id 0x82 0x01 0 0x01 0 0x06
// 64-byte code query: id 0x82 0x01 0 0x01 0 0x06, checksum at 63; `length` >= 64 bytes.
QByteArray buildLongCodeQuery(quint8 reportId, int length = kLongReportSize);
// Audio-mode query: 0x09 0x82 0x09 0x00 0x01 0x01 0x13, checksum at 63; `length` >= 64.
QByteArray buildAudioModeQuery(int length = kLongReportSize);

// Six bytes from `offset` as 12 lowercase hex digits; empty when the buffer is too short.
QString formatDeviceCode(const QByteArray& buffer, int offset);

// Reply readers (buffers as the read primitive delivers them).
bool isWirelessCodeReply(const QByteArray& buffer, int bytesRead); // >0 bytes, byte 1 0x05
bool isLongCodeReply(const QByteArray& buffer);                    // byte 7 not 0
bool isAudioModeReply(const QByteArray& buffer);                   // bytes 1, 2: 0x82 0x09

constexpr int kWirelessCodeOffset = 5;
constexpr int kFeatureCodeOffset = 8;
constexpr int kLongCodeOffset = 7;
constexpr int kAudioModeByte = 24;
constexpr int kSideModeByte = 27;

} // namespace korvelin
