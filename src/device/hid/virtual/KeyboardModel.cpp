/*
 * Plays the keyboard's side of the protocol on plain byte arrays: each handle function takes one
 * report or buffer, checks its fixed bytes, and returns what the keyboard would do as an Outcome
 * or a feature report. Output reports go by collection length to the 20-byte or the 64-byte
 * parser; feature reports are matched in handleSetFeature. Two things outlive a call, both in the
 * caller's CollectionState: the colour-group run being collected, and the code answer that
 * handleSetFeature stores for a later handleGetFeature. Nothing here locks, so the caller has to
 * serialise calls that share a CollectionState.
 */
#include "device/hid/virtual/KeyboardModel.h"

#include "device/Frame.h"

namespace korvelin::vkbd::detail {

namespace {

constexpr int kWireless = 20;
constexpr int kLong = 64;
constexpr int kFeature = kFrameSize;
constexpr int kCableLeds = 170;    // bytes 8..517
constexpr int kWirelessLeds = 129; // LED numbers 0..128

quint8 at(const QByteArray& r, int i) {
    return quint8(r.at(i));
}

bool zeroFrom(const QByteArray& r, int from, int to) { // [from, to)
    // The end is clipped to the report and an empty range counts as zero, so a caller may pass a
    // start equal to the end.
    for (int i = from; i < to && i < r.size(); ++i) {
        if (r.at(i) != 0)
            return false;
    }
    return true;
}

// A report shorter than the pattern simply does not match.
bool startsWith(const QByteArray& r, std::initializer_list<int> head) {
    int i = 0;
    for (int b : head) {
        if (i >= r.size() || at(r, i) != quint8(b))
            return false;
        ++i;
    }
    return true;
}

// Sum of bytes 0..18 mod 256 sits in byte 19.
bool sum20Ok(const QByteArray& r) {
    // Reads up to byte 19, so the report needs at least 20 bytes; handleOutputReport checks that
    // first. The device-code query 0x13 0x05 0x01 sums to 0x19.
    unsigned s = 0;
    for (int i = 0; i < 19; ++i)
        s += at(r, i);
    return at(r, 19) == quint8(s);
}
quint8 sum20(const QByteArray& r) {
    unsigned s = 0;
    for (int i = 0; i < 19; ++i)
        s += at(r, i);
    return quint8(s);
}
// 0xFF minus the sum of bytes 0..62, mod 256, sits in byte 63.
quint8 sum64(const QByteArray& r) {
    // The audio-mode query 0x09 0x82 0x09 0x00 0x01 0x01 0x13 adds up to 0xA9, which puts 0xFF -
    // 0xA9 = 0x56 in byte 63.
    unsigned s = 0;
    for (int i = 0; i < 63; ++i)
        s += at(r, i);
    return quint8(0xFF - s);
}

QByteArray sized(QByteArray r, quint32 length) {
    // Cuts as well as pads: a reply always comes out at exactly the collection's input length.
    r.resize(qsizetype(length), '\0');
    return r;
}

Outcome malformed() {
    Outcome o;
    o.malformed = true;
    return o;
}

// The keyboard and collection numbers are not set here; the code that applies the Outcome fills
// them in.
ReceivedReport lighting(ReportKind kind, quint8 reportId) {
    ReceivedReport r;
    r.kind = kind;
    r.reportId = reportId;
    return r;
}

// One complete colour-group stream: (red, green, blue, count, LED numbers...) repeated.
std::optional<QList<Rgb>> decodeGroups(const QByteArray& stream) {
    // LEDs that no group names keep the default Rgb. The stream FF 00 00 02 05 07 sets LEDs 5 and
    // 7 to red.
    QList<Rgb> leds(kWirelessLeds);
    QList<bool> named(kWirelessLeds, false);
    int pos = 0;
    while (pos < stream.size()) {
        if (pos + 4 > stream.size())
            return std::nullopt;
        const Rgb colour{at(stream, pos), at(stream, pos + 1), at(stream, pos + 2)};
        const int count = at(stream, pos + 3);
        pos += 4;
        // An empty group, a group in the default colour and a count running past the end each
        // reject the whole stream, not just that group.
        if (count == 0 || colour == Rgb{} || pos + count > stream.size())
            return std::nullopt;
        for (int i = 0; i < count; ++i) {
            const int k = at(stream, pos + i);
            // Naming an LED twice is an error even when both groups give it the same colour.
            if (k >= kWirelessLeds || named[k])
                return std::nullopt;
            named[k] = true;
            leds[k] = colour;
        }
        pos += count;
    }
    return leds;
}

Outcome wirelessOutput(const KeyboardSpec& keyboard, const CollectionSpec& collection,
                       CollectionState& state, const QByteArray& r) {
    if (!sum20Ok(r) || !zeroFrom(r, kWireless, r.size()))
        return malformed();

    // Device-code query: 0x13 0x05 0x01.
    if (startsWith(r, {0x13, 0x05, 0x01}) && zeroFrom(r, 3, 19)) {
        Outcome o;
        // Set whether or not a reply goes out, so queries to a keyboard that stays silent are
        // still counted.
        o.codeQuery = true;
        if (keyboard.answersQueries && collection.inputLength > 0) {
            QByteArray reply(kWireless, '\0');
            reply[0] = char(0x13);
            reply[1] = char(0x05);
            reply[2] = char(0x01);
            reply.replace(5, 6, codeBytes(keyboard));
            // The checksum covers bytes 0..18, so it has to be computed after the code has gone
            // in.
            reply[19] = char(sum20(reply));
            o.inputs.append(sized(reply, collection.inputLength));
        }
        return o;
    }
    // Single colour: 0x13 0x88 0x01 0x00 0x23 red green blue.
    if (startsWith(r, {0x13, 0x88, 0x01, 0x00, 0x23}) && zeroFrom(r, 8, 19)) {
        Outcome o;
        o.report = lighting(ReportKind::SingleColour, at(r, 0));
        o.report->leds = {Rgb{at(r, 5), at(r, 6), at(r, 7)}};
        o.report->singleColour = true;
        o.report->raw = {r};
        return o;
    }
    // Blank: report id 0 then 0x88 0x01 0x00 0x23.
    if (startsWith(r, {0x00, 0x88, 0x01, 0x00, 0x23}) && zeroFrom(r, 5, 19)) {
        Outcome o;
        o.report = lighting(ReportKind::WirelessBlank, 0);
        o.report->raw = {r};
        return o;
    }
    // Colour-group chunk: 0x13 0x88 count index 0x10+length payload.
    if (startsWith(r, {0x13, 0x88})) {
        const int count = at(r, 2);
        const int index = at(r, 3);
        const int length = int(at(r, 4)) - 0x10;
        // A payload of 14 fills bytes 5..18, right up to the checksum; a shorter one must be
        // followed by zeros.
        if (count == 0 || index >= count || length < 1 || length > 14 ||
            !zeroFrom(r, 5 + length, 19))
            return malformed();
        Outcome o;
        if (index == 0) {
            // The new run is accepted all the same. The flag stands for the lost run, so a
            // single-chunk run can return both malformed and a decoded report.
            o.malformed = state.groupCount != 0; // an earlier run broke off
            state.groupCount = count;
            state.nextChunk = 0;
            state.groupStream.clear();
            state.groupChunks.clear();
        }
        // With no run open groupCount is 0 while count is not, so a stray later chunk fails here.
        // A gap or a repeat closes the run, and only a chunk with index 0 opens another.
        if (state.groupCount != count || index != state.nextChunk) {
            state.groupCount = 0;
            return malformed();
        }
        // Every chunk but the last carries 14 bytes.
        if (index + 1 < count && length != 14) {
            state.groupCount = 0;
            return malformed();
        }
        state.groupStream.append(r.mid(5, length));
        state.groupChunks.append(r);
        state.nextChunk = index + 1;
        if (state.nextChunk < count)
            return o;
        // Closed before decoding, so a stream that fails to decode does not make the next run look
        // like one that was interrupted.
        state.groupCount = 0;
        const auto leds = decodeGroups(state.groupStream);
        if (!leds)
            return malformed();
        o.report = lighting(ReportKind::ColourGroups, at(r, 0));
        o.report->leds = *leds;
        o.report->raw = state.groupChunks;
        return o;
    }
    return malformed();
}

Outcome longOutput(const KeyboardSpec& keyboard, const CollectionSpec& collection,
                   const QByteArray& r) {
    if (at(r, 63) != sum64(r) || !zeroFrom(r, kLong, r.size()))
        return malformed();
    // Audio-mode query: 0x09 0x82 0x09 0x00 0x01 0x01 0x13.
    if (startsWith(r, {0x09, 0x82, 0x09, 0x00, 0x01, 0x01, 0x13}) && zeroFrom(r, 7, 63)) {
        Outcome o;
        o.audioModeQuery = true;
        if (keyboard.answersQueries && collection.inputLength > 0) {
            QByteArray reply(kLong, '\0');
            reply[0] = char(0x09);
            reply[1] = char(0x82);
            reply[2] = char(0x09);
            reply[24] = char(keyboard.audioMode);
            reply[27] = char(keyboard.sideMode);
            reply[63] = char(sum64(reply));
            o.inputs.append(sized(reply, collection.inputLength));
        }
        return o;
    }
    // Code query: id 0x82 0x01 0x00 0x01 0x00 0x06.
    if (at(r, 0) == keyboard.longQueryReportId &&
        startsWith(r.mid(1), {0x82, 0x01, 0x00, 0x01, 0x00, 0x06}) && zeroFrom(r, 7, 63)) {
        Outcome o;
        o.codeQuery = true;
        if (keyboard.answersQueries && collection.inputLength > 0) {
            QByteArray reply(kLong, '\0');
            reply[0] = char(keyboard.longQueryReportId);
            reply[1] = char(0x82);
            reply[2] = char(0x01);
            reply[4] = char(0x01);
            reply[6] = char(0x06);
            // The reply repeats the query's seven leading bytes and puts the code in bytes 7..12.
            reply.replace(7, 6, codeBytes(keyboard));
            reply[63] = char(sum64(reply));
            o.inputs.append(sized(reply, collection.inputLength));
        }
        return o;
    }
    return malformed();
}

} // namespace

QByteArray codeBytes(const KeyboardSpec& keyboard) {
    // fromHex skips characters that are not hex digits, so both lengths are checked: twelve
    // characters with two bad ones give only 5 bytes, and six pairs with spaces between them give
    // 6 bytes from 17 characters. Callers rely on getting exactly 6 bytes, as they replace 6 in
    // place.
    QByteArray bytes = QByteArray::fromHex(keyboard.code.toLatin1());
    if (keyboard.code.size() != 12 || bytes.size() != 6)
        bytes = QByteArray(6, '\0');
    return bytes;
}

Outcome handleOutputReport(const KeyboardSpec& keyboard, const CollectionSpec& collection,
                           CollectionState& state, const QByteArray& report) {
    // The size checks let the parsers read bytes 19 and 63 without testing again. The collection's
    // length picks the parser, not the report's, and output lengths other than 20 or at least 64
    // end as malformed.
    if (collection.outputLength == kWireless && report.size() >= kWireless)
        return wirelessOutput(keyboard, collection, state, report);
    if (collection.outputLength >= kLong && report.size() >= kLong)
        return longOutput(keyboard, collection, report);
    return malformed();
}

Outcome handleSetFeature(const KeyboardSpec& keyboard, const CollectionSpec& collection,
                         CollectionState& state, const QByteArray& r) {
    if (collection.featureLength != kFeature || r.size() != kFeature ||
        !keyboard.featureReportIds.contains(at(r, 0)))
        return malformed();
    const quint8 id = at(r, 0);
    // Frame: id 0x08 0x00 0x00 0x01 0x00 0x7A 0x01, colours from byte 8.
    if (startsWith(r.mid(1), {0x08, 0x00, 0x00, 0x01, 0x00, 0x7A, 0x01})) {
        Outcome o;
        o.report = lighting(ReportKind::CableFrame, id);
        o.report->leds.reserve(kCableLeds);
        // The last LED, k = 169, takes bytes 515 to 517.
        for (int k = 0; k < kCableLeds; ++k)
            o.report->leds.append(Rgb{at(r, 8 + 3 * k), at(r, 9 + 3 * k), at(r, 10 + 3 * k)});
        o.report->singleColour = at(r, 519) == 0xFF;
        o.report->raw = {r};
        return o;
    }
    // Code query: id 0x82 0x01 0x00 0x01 0x00 0x06, the rest zero.
    if (startsWith(r.mid(1), {0x82, 0x01, 0x00, 0x01, 0x00, 0x06}) && zeroFrom(r, 7, kFeature)) {
        Outcome o;
        o.codeQuery = true;
        if (keyboard.answersQueries) {
            QByteArray answer = r;
            // The answer is the query itself with bytes 8..13 replaced, and it stays in the state
            // until the next query with the same id. Sending a frame does not disturb it.
            answer.replace(8, 6, codeBytes(keyboard));
            state.featureReports.insert(id, answer);
        }
        return o;
    }
    return malformed();
}

std::optional<QByteArray> handleGetFeature(const KeyboardSpec& keyboard,
                                           const CollectionSpec& collection, CollectionState& state,
                                           const QByteArray& buffer) {
    if (!keyboard.answersQueries || collection.featureLength == 0 || buffer.isEmpty())
        return std::nullopt;
    const quint8 id = at(buffer, 0);
    if (collection.featureLength == kFeature && !keyboard.featureReportIds.contains(id))
        return std::nullopt;
    QByteArray content = state.featureReports.value(id);
    // An id that has not been queried yet reads as its id byte followed by zeros.
    if (content.isEmpty()) {
        content = QByteArray(qsizetype(collection.featureLength), '\0');
        content[0] = char(id);
    }
    // The caller's buffer limits the answer: a shorter buffer gets only the first bytes.
    content.resize(qMin<qsizetype>(buffer.size(), qsizetype(collection.featureLength)), '\0');
    return content;
}

} // namespace korvelin::vkbd::detail
