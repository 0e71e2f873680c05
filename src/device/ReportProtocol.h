#pragma once
// Runs the keyboard's queries over a HidDeviceRecord (GUI thread). The bytes come from
// ReportPackets; lighting frames go out through FrameSender.

#include <QString>

struct HidDeviceRecord;

namespace korvelin {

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
