#pragma once
// What a virtual keyboard does with the bytes it receives: recognises each report by its
// layout, answers queries with input or feature reports and decodes lighting reports into
// LED colours. Written from the report layouts alone, independent of Korvelin's encoders.

#include "device/hid/virtual/VirtualKeyboard.h"

#include <QHash>
#include <optional>

namespace korvelin::vkbd::detail {

// Runtime state of one collection.
struct CollectionState {
    // Colour-group run being received.
    int groupCount = 0;
    int nextChunk = 0;
    QByteArray groupStream;
    QList<QByteArray> groupChunks;
    // Feature report content per report id (the code query's answer once asked).
    QHash<quint8, QByteArray> featureReports;
};

struct Outcome {
    QList<QByteArray> inputs; // input reports the keyboard sends back
    std::optional<ReceivedReport> report;
    bool malformed = false;
    bool codeQuery = false;
    bool audioModeQuery = false;
};

// An output report, zero-padded to the collection's output length by the caller.
Outcome handleOutputReport(const KeyboardSpec& keyboard, const CollectionSpec& collection,
                           CollectionState& state, const QByteArray& report);
// A feature report sent to the keyboard (byte 0 = report id).
Outcome handleSetFeature(const KeyboardSpec& keyboard, const CollectionSpec& collection,
                         CollectionState& state, const QByteArray& report);
// The feature report the keyboard returns for a get-feature call with this buffer; none when
// the keyboard does not answer.
std::optional<QByteArray> handleGetFeature(const KeyboardSpec& keyboard,
                                           const CollectionSpec& collection, CollectionState& state,
                                           const QByteArray& buffer);

// The six code bytes of a spec (zero-filled when the code is not 12 hex digits).
QByteArray codeBytes(const KeyboardSpec& keyboard);

} // namespace korvelin::vkbd::detail
