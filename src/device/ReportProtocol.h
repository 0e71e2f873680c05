#pragma once
// Sends the keyboard's reports and runs its queries over a HidDeviceRecord. The bytes
// themselves come from ReportPackets. The senders are called from the draw thread; the
// queries run on the GUI thread.

#include <QString>

struct HidDeviceRecord;

namespace korvelin {

// Sends a 520-byte frame to a cable record: writes the header into bytes 0..7 of `frame`
// (the frame itself, as the page mirror needs no header) and sends it as one feature
// report of the record's feature length (zero-padded or cut to that length). Does not
// sleep: the caller waits cableFrameDelayMs afterwards. Returns bytes sent, -1 or -2.
int sendCableFrame(HidDeviceRecord* record, unsigned char* frame);

// Milliseconds to wait after a cable frame: 20 plus the record's extraDelay.
int cableFrameDelayMs(const HidDeviceRecord* record);

// Wireless single colour (LED 0's colour for the whole keyboard). The caller waits 20 ms.
int sendSingleColour(HidDeviceRecord* record, const unsigned char* frame);

// Wireless colour groups of the frame's LEDs 0..128, sleeping chunkDelayMs after each
// chunk (8 ms, or 13 ms on AMD processors). Returns the number of chunks sent (0 for an
// all-black frame), -1 when a write failed (the rest is not sent) or -2.
int sendColourGroups(HidDeviceRecord* record, const unsigned char* frame, int chunkDelayMs);

// Wireless blank report with the record's reportId. Returns bytes written, -1 or -2.
int sendWirelessBlank(HidDeviceRecord* record);

// Asks a record for its device code.
// useFeature false (wireless): four passes of the 20-byte query, each reading up to 30
// times with a 20 ms time-out; the code comes from the last read (all zero without reply).
// useFeature true: needs a 520-byte feature report (else empty); the first two characters
// of askedCode choose reportId 9 and extraDelay 15 ("0a"/"0A") or 6 and 0; the code comes
// from bytes 8..13 of the feature report read back ("000000000000" without reply).
QString queryDeviceCode(HidDeviceRecord* record, const QString& askedCode, bool useFeature);

// For collections with input and output reports of at least 64 bytes; the caller has set
// reportId. Asks for the code (stored with setDeviceCode when it comes; empty otherwise),
// then the audio mode (audioMode, sideMode updated; "Activate Audion",
// "Activate Audion And Side" or "Disbel Audion" written to the log).
QString queryCodeAndMode(HidDeviceRecord* record);

} // namespace korvelin
