// The SDK protocol's bytes: the header and the stream split, the controller data of a small
// keyboard in every version, and the writes as clients send them.
#include "server/OpenRgbCodec.h"

#include <QByteArray>
#include <QTest>

using namespace korvelin::openrgb;

// Lets the data tables below carry Bytes columns, which Qt Test keeps as meta types. The macro
// specialises a Qt template, so it has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(korvelin::openrgb::Bytes)

namespace {

// Spaces serve readability in the literals and are stripped first. fromHex skips characters that
// are not hex digits instead of reporting them, so a typo in a literal shows up as a wrong length
// or shifted bytes, not as a parse error.
Bytes hex(const char* text) {
    const QByteArray bytes = QByteArray::fromHex(QByteArray(text).replace(' ', ""));
    return Bytes(bytes.begin(), bytes.end());
}

// Comparing as spaced text lets a failed QCOMPARE print bytes that can be held directly against
// the hex literals in this file.
QByteArray toHex(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
        .toHex(' ');
}

// A keyboard with the modes Direct and Breathing and a 2 x 3 matrix of five keys.
Controller smallKeyboard() {
    // Each value set here has its counterpart in kVersion4Reply, so a change to a name, a count or
    // a mode needs the same change there, in both length fields at the start and perhaps in the
    // segment offset of payloadInVersion().
    Controller c;
    c.type = kDeviceKeyboard;
    c.name = "Korvelin K1";
    c.vendor = "Korvelin";
    c.description = "RGB keyboard";
    c.version = "1.0";
    c.serial = "0001";
    c.location = "usb:1-2";
    Mode direct;
    direct.name = "Direct";
    // Direct sets neither ranges nor speed nor brightness; those fields keep their defaults and
    // appear as runs of zeros in the reply. The flag is the 20 in its bytes.
    direct.flags = kHasPerLedColour;
    direct.colourMode = kColourPerLed;
    Mode breathing;
    breathing.name = "Breathing";
    breathing.value = 1;
    // The three flags combine to 0x51 in the reply.
    breathing.flags = kHasSpeed | kHasBrightness | kHasModeSpecificColour;
    breathing.speedMax = 4;
    breathing.brightnessMax = 100;
    breathing.coloursMin = 1;
    breathing.coloursMax = 1;
    breathing.speed = 2;
    breathing.brightness = 100;
    breathing.colourMode = kColourModeSpecific;
    // One colour, in agreement with the minimum and maximum of 1 above. On the wire it takes a
    // two-byte count and four bytes: 01 00, then ff 00 00 00.
    breathing.colours = {{0xff, 0, 0}};
    c.modes = {direct, breathing};
    c.activeMode = 0;
    Zone zone;
    zone.name = "Keyboard";
    zone.type = kZoneMatrix;
    // Equal minimum, maximum and count describe a zone of fixed size; the reply carries the three
    // numbers one after the other.
    zone.ledsMin = zone.ledsMax = zone.ledsCount = 5;
    zone.height = 2;
    zone.width = 3;
    // Row by row, height times width cells: 0 1 2 in the first row, then 3, a gap and 4. The gap
    // travels as ff ff ff ff. The block's length is 8 bytes for height and width plus 6 x 4 for
    // the cells, 32 or 0x20, not counting the length field itself.
    zone.map = {0, 1, 2, 3, kNoLed, 4};
    c.zones = {zone};
    const char* names[] = {"Key: Escape", "Key: F1", "Key: F2", "Key: Left Control", "Key: Space"};
    for (std::uint32_t i = 0; i < 5; ++i)
        c.leds.push_back({names[i], i});
    // One colour per LED, black by default: the reply ends with the count 05 00 and 20 zero bytes.
    c.colours.assign(5, Colour{});
    return c;
}

// The reply at version 4 as a client reads it, header first (394 bytes).
const char* const kVersion4Reply = "4f 52 47 42 00 00 00 00 01 00 00 00 7a 01 00 00"
                                   "7a 01 00 00"
                                   "05 00 00 00"
                                   "0c 00 4b 6f 72 76 65 6c 69 6e 20 4b 31 00"
                                   "09 00 4b 6f 72 76 65 6c 69 6e 00"
                                   "0d 00 52 47 42 20 6b 65 79 62 6f 61 72 64 00"
                                   "04 00 31 2e 30 00"
                                   "05 00 30 30 30 31 00"
                                   "08 00 75 73 62 3a 31 2d 32 00"
                                   "02 00 00 00 00 00"
                                   "07 00 44 69 72 65 63 74 00"
                                   "00 00 00 00 20 00 00 00"
                                   "00 00 00 00 00 00 00 00"
                                   "00 00 00 00 00 00 00 00"
                                   "00 00 00 00 00 00 00 00"
                                   "00 00 00 00 00 00 00 00"
                                   "00 00 00 00 01 00 00 00 00 00"
                                   "0a 00 42 72 65 61 74 68 69 6e 67 00"
                                   "01 00 00 00 51 00 00 00"
                                   "00 00 00 00 04 00 00 00"
                                   "00 00 00 00 64 00 00 00"
                                   "01 00 00 00 01 00 00 00"
                                   "02 00 00 00 64 00 00 00"
                                   "00 00 00 00 02 00 00 00"
                                   "01 00 ff 00 00 00"
                                   "01 00"
                                   "09 00 4b 65 79 62 6f 61 72 64 00"
                                   "02 00 00 00"
                                   "05 00 00 00 05 00 00 00 05 00 00 00"
                                   "20 00 02 00 00 00 03 00 00 00"
                                   "00 00 00 00 01 00 00 00 02 00 00 00"
                                   "03 00 00 00 ff ff ff ff 04 00 00 00"
                                   "00 00"
                                   "05 00"
                                   "0c 00 4b 65 79 3a 20 45 73 63 61 70 65 00 00 00 00 00"
                                   "08 00 4b 65 79 3a 20 46 31 00 01 00 00 00"
                                   "08 00 4b 65 79 3a 20 46 32 00 02 00 00 00"
                                   "12 00 4b 65 79 3a 20 4c 65 66 74 20 43 6f 6e 74"
                                   "72 6f 6c 00 03 00 00 00"
                                   "0b 00 4b 65 79 3a 20 53 70 61 63 65 00 04 00 00 00"
                                   "05 00"
                                   "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                                   "00 00 00 00";

// The version 4 payload changed as the other versions lay it out.
Bytes payloadInVersion(std::uint32_t version) {
    // Deriving the other layouts from the one reference keeps a single literal to maintain.
    // Versions 3 and 5 change the bytes; another number gives the version 4 payload back as it is,
    // so this does not describe versions 0 to 2.
    Bytes reply = hex(kVersion4Reply);
    // The packet header takes 16 bytes and is not part of the payload.
    Bytes payload(reply.begin() + 16, reply.end());
    // Offsets in the version 4 payload.
    const std::size_t segmentCount = 281 - 16; // right after the zone's map
    // Version 3 has no segment count, so its two bytes go: 378 - 2 = 376.
    if (version == 3)
        payload.erase(payload.begin() + std::ptrdiff_t(segmentCount),
                      payload.begin() + std::ptrdiff_t(segmentCount + 2));
    // Version 5 adds six bytes at the end and four after the segment count: 378 + 6 + 4 = 388. The
    // tail goes in first, which leaves the segment offset valid; begin() is taken anew for the
    // second insert because the first may have moved the storage.
    if (version == 5) {
        const Bytes tail = hex("00 00 00 00 00 00");
        payload.insert(payload.end(), tail.begin(), tail.end());
        const Bytes zoneFlags = hex("00 00 00 00");
        payload.insert(payload.begin() + std::ptrdiff_t(segmentCount + 2), zoneFlags.begin(),
                       zoneFlags.end());
    }
    // The payload starts with its own total size, little endian, so it has to be written again
    // once the bytes are in place. 388 is 0x184 and becomes 84 01 00 00.
    const std::uint32_t size = std::uint32_t(payload.size());
    for (int i = 0; i < 4; ++i)
        payload[std::size_t(i)] = std::uint8_t(size >> (8 * i));
    return payload;
}

} // namespace

// Checks pure functions on byte buffers, with no socket involved. Qt Test runs a slot once for
// each row that the slot of the same name with _data has filled in.
class TestOpenRgbCodec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void controllerDataVersion4IsTheReferenceReply() {
        // The only test that compares the complete packet, header included. The other controller
        // data tests look at payloads, and payloadInVersion() builds on the literal confirmed
        // here.
        const Bytes payload = controllerData(smallKeyboard(), 4);
        const Bytes reply = packet(0, kRequestControllerData, payload);
        // Checked before the contents, so that a missing or extra field is reported as a plain
        // number: 16 header bytes and 378 of payload.
        QCOMPARE(reply.size(), std::size_t(394));
        QCOMPARE(toHex(reply), toHex(hex(kVersion4Reply)));
    }

    void controllerDataInEveryVersion_data() {
        // The values streamed into a row must have exactly the column's type, hence 3u for uint
        // and a plain 376 for int.
        QTest::addColumn<uint>("version");
        QTest::addColumn<int>("size");
        QTest::newRow("3: no segment count") << 3u << 376;
        QTest::newRow("5: zone flags, alternate names, controller flags") << 5u << 388;
        QTest::newRow("6 asked: answered as 5") << 6u << 388;
    }
    void controllerDataInEveryVersion() {
        QFETCH(uint, version);
        QFETCH(int, size);
        const Bytes payload = controllerData(smallKeyboard(), version);
        QCOMPARE(int(payload.size()), size);
        // A request above 5 is answered in the version 5 layout, so the expected bytes for 6 are
        // those of 5. The size was compared first to give a shorter message.
        QCOMPARE(toHex(payload), toHex(payloadInVersion(std::min(version, 5u))));
    }

    // Version 0: no vendor, no brightness fields, no segment count.
    void controllerDataVersion0() {
        // The full keyboard is cut down to one mode, one LED and one colour, which keeps the
        // expected bytes short enough to write out by hand.
        Controller c = smallKeyboard();
        c.modes.resize(1);
        // The map and its dimensions stay set in the zone. The expected bytes still have a map
        // length of 00 00, so it is the zone type that decides whether a map is written.
        c.zones[0].type = kZoneLinear; // and no map
        c.leds.resize(1);
        c.colours = {{1, 2, 3}};
        c.zones[0].ledsMin = c.zones[0].ledsMax = c.zones[0].ledsCount = 1;
        // The leading aa is the payload's size, 170 bytes. The description follows the name
        // directly, and each mode is 12 bytes shorter than in version 4, since brightness minimum,
        // maximum and value are absent.
        const Bytes expected =
            hex("aa 00 00 00 05 00 00 00"
                "0c 00 4b 6f 72 76 65 6c 69 6e 20 4b 31 00"
                "0d 00 52 47 42 20 6b 65 79 62 6f 61 72 64 00"
                "04 00 31 2e 30 00 05 00 30 30 30 31 00 08 00 75 73 62 3a 31 2d 32 00"
                "01 00 00 00 00 00"
                "07 00 44 69 72 65 63 74 00 00 00 00 00 20 00 00 00"
                "00 00 00 00 00 00 00 00" // speed min, max
                "00 00 00 00 00 00 00 00" // colours min, max
                "00 00 00 00"             // speed
                "00 00 00 00 01 00 00 00 00 00"
                "01 00 09 00 4b 65 79 62 6f 61 72 64 00 01 00 00 00"
                "01 00 00 00 01 00 00 00 01 00 00 00 00 00"
                "01 00 0c 00 4b 65 79 3a 20 45 73 63 61 70 65 00 00 00 00 00"
                "01 00 01 02 03 00");
        QCOMPARE(toHex(controllerData(c, 0)), toHex(expected));
    }

    // The limit is tested on both sides: a size of 0x100000, written 00 00 10 00, is still
    // accepted, and one byte more is TooLarge. The error travels as int because the column needs a
    // type that Qt Test can store and print.
    void headers_data() {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<int>("error");
        QTest::addColumn<uint>("id");
        QTest::addColumn<uint>("size");
        QTest::newRow("count request") << hex("4f 52 47 42 00 00 00 00 00 00 00 00 00 00 00 00")
                                       << int(HeaderError::None) << 0u << 0u;
        QTest::newRow("single LED") << hex("4f 52 47 42 00 00 00 00 1c 04 00 00 08 00 00 00")
                                    << int(HeaderError::None) << 1052u << 8u;
        QTest::newRow("largest payload") << hex("4f 52 47 42 00 00 00 00 1a 04 00 00 00 00 10 00")
                                         << int(HeaderError::None) << 1050u << 0x100000u;
        QTest::newRow("one byte more") << hex("4f 52 47 42 00 00 00 00 1a 04 00 00 01 00 10 00")
                                       << int(HeaderError::TooLarge) << 1050u << 0x100001u;
        QTest::newRow("bad magic") << hex("4f 52 47 43 00 00 00 00 00 00 00 00 00 00 00 00")
                                   << int(HeaderError::BadMagic) << 0u << 0u;
    }
    void headers() {
        QFETCH(Bytes, bytes);
        QFETCH(int, error);
        Header header;
        QCOMPARE(int(parseHeader(bytes.data(), &header)), error);
        // An oversized header is still decoded, so its id and size are compared as well. After a
        // bad magic the fields mean nothing and are left unchecked.
        if (error != int(HeaderError::BadMagic)) {
            QTEST(uint(header.id), "id");
            QTEST(uint(header.size), "size");
        }
    }

    // Packets arrive in any pieces; a broken header ends the stream before anything is held.
    void streamSplitsIntoPackets() {
        // The first packet is 16 + 4 = 20 bytes and the second 16 + 8 = 24, so the stream holds
        // 44.
        const Bytes a = packet(0, kRequestProtocolVersion, u32Payload(4));
        const Bytes b = packet(2, kUpdateSingleLed, hex("01 00 00 00 00 ff 00 00"));
        Bytes stream = a;
        stream.insert(stream.end(), b.begin(), b.end());
        // Single bytes split each field. Pieces of 7 cross the borders unevenly: the third brings
        // the last two header bytes, the four payload bytes and the first byte of the next packet.
        // The whole stream puts both packets into one feed.
        for (std::size_t piece : {std::size_t(1), std::size_t(7), stream.size()}) {
            PacketReader reader;
            std::vector<Packet> packets;
            for (std::size_t at = 0; at < stream.size(); at += piece) {
                // The last piece may be shorter: 44 bytes in sevens leave 2, and min() keeps the
                // read inside the buffer.
                QVERIFY(reader.feed(stream.data() + at, std::min(piece, stream.size() - at)));
                // Drained in a loop, since a single feed can complete more than one packet. An
                // empty result means that more bytes are needed or that the stream has failed;
                // error() tells the two apart.
                while (auto p = reader.next())
                    packets.push_back(*p);
            }
            QCOMPARE(packets.size(), std::size_t(2));
            QCOMPARE(packets[0].header.id, 40u);
            QCOMPARE(toHex(packets[0].payload), QByteArray("04 00 00 00"));
            QCOMPARE(packets[1].header.dev, 2u);
            QCOMPARE(packets[1].header.id, 1052u);
            QCOMPARE(toHex(packets[1].payload), QByteArray("01 00 00 00 00 ff 00 00"));
            QVERIFY(!reader.midPacket());
        }

        PacketReader reader;
        // The header announces 0x7fffffff bytes and two payload bytes follow. The size alone must
        // end the stream, without waiting for the payload and without keeping what came along.
        const Bytes huge = hex("4f 52 47 42 00 00 00 00 1a 04 00 00 ff ff ff 7f 00 00");
        QVERIFY(!reader.feed(huge.data(), huge.size()));
        QCOMPARE(int(reader.error()), int(HeaderError::TooLarge));
        QCOMPARE(reader.buffered(), std::size_t(0));
        // The failure is final: a packet that was accepted above is now refused, because after a
        // broken header the reader cannot know where the next packet starts.
        QVERIFY(!reader.feed(a.data(), a.size()));
        QVERIFY(!reader.next());

        PacketReader second; // the bad header after a good packet
        Bytes bad = a;
        const Bytes junk = hex("47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a");
        bad.insert(bad.end(), junk.begin(), junk.end());
        // The result of feed() is left unchecked here; what counts is that the packet before the
        // junk still comes out. The junk is exactly 16 bytes, the length of one header, so it can
        // be judged without further input.
        second.feed(bad.data(), bad.size());
        QVERIFY(second.next());
        QVERIFY(!second.next());
        QCOMPARE(int(second.error()), int(HeaderError::BadMagic));
    }

    // Payloads for 1050 and 1051 begin with their own size, which must equal the real length, and
    // the colour count must use up the rest exactly. For five colours that is 4 + 2 + 5 x 4 = 26,
    // or 0x1a. A single LED write has no size field and is always 8 bytes.
    void ledWrites_data() {
        QTest::addColumn<uint>("id");
        QTest::addColumn<Bytes>("payload");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("zone"); // or the LED for 1052
        QTest::addColumn<QByteArray>("colours");
        QTest::newRow("all five red")
            << 1050u
            << hex("1a 00 00 00 05 00 ff 00 00 00 ff 00 00 00 ff 00 00 00 ff 00 00 00 ff 00 00 00")
            << true << 0 << QByteArray("ff0000 ff0000 ff0000 ff0000 ff0000");
        QTest::newRow("fourth byte ignored")
            << 1050u << hex("0a 00 00 00 01 00 01 02 03 ff") << true << 0 << QByteArray("010203");
        QTest::newRow("none") << 1050u << hex("06 00 00 00 00 00") << true << 0 << QByteArray();
        QTest::newRow("data_size unequal")
            << 1050u << hex("0b 00 00 00 01 00 01 02 03 00") << false << 0 << QByteArray();
        QTest::newRow("count past the payload")
            << 1050u << hex("0a 00 00 00 02 00 01 02 03 00") << false << 0 << QByteArray();
        QTest::newRow("bytes after the colours")
            << 1050u << hex("0b 00 00 00 01 00 01 02 03 00 00") << false << 0 << QByteArray();
        QTest::newRow("truncated count")
            << 1050u << hex("05 00 00 00 01") << false << 0 << QByteArray();
        // A zone write has the zone number between size and count: 4 + 4 + 2 + 2 x 4 = 18, or
        // 0x12.
        QTest::newRow("zone 1, two colours")
            << 1051u << hex("12 00 00 00 01 00 00 00 02 00 00 00 ff 00 10 20 30 00") << true << 1
            << QByteArray("0000ff 102030");
        QTest::newRow("zone: data_size unequal")
            << 1051u << hex("11 00 00 00 01 00 00 00 02 00 00 00 ff 00 10 20 30 00") << false << 0
            << QByteArray();
        QTest::newRow("LED 1 green")
            << 1052u << hex("01 00 00 00 00 ff 00 00") << true << 1 << QByteArray("00ff00");
        // The LED number is read as signed and passed on without a range check; the parser does
        // not know how many LEDs the controller has.
        QTest::newRow("LED -1") << 1052u << hex("ff ff ff ff 00 ff 00 00") << true << -1
                                << QByteArray("00ff00");
        QTest::newRow("LED: 7 bytes")
            << 1052u << hex("01 00 00 00 00 ff 00") << false << 0 << QByteArray();
        QTest::newRow("LED: 9 bytes")
            << 1052u << hex("01 00 00 00 00 ff 00 00 00") << false << 0 << QByteArray();
    }
    void ledWrites() {
        QFETCH(uint, id);
        QFETCH(Bytes, payload);
        QFETCH(bool, accepted);
        std::vector<Colour> colours;
        int where = 0;
        bool ok = false;
        // The three parsers return different types, so each branch reduces its result to the same
        // three values: accepted or not, a zone or LED number, and the colours. For 1050 the
        // number stays 0.
        if (id == kUpdateLeds) {
            const auto parsed = parseUpdateLeds(payload);
            ok = bool(parsed);
            colours = parsed.value_or(std::vector<Colour>());
        } else if (id == kUpdateZoneLeds) {
            const auto parsed = parseUpdateZoneLeds(payload);
            ok = bool(parsed);
            if (parsed) {
                where = int(parsed->zone);
                colours = parsed->colours;
            }
        } else {
            const auto parsed = parseUpdateSingleLed(payload);
            ok = bool(parsed);
            if (parsed) {
                where = parsed->led;
                colours = {parsed->colour};
            }
        }
        QCOMPARE(ok, accepted);
        // A refused payload has no contents, so the zone and colours columns of those rows are
        // mere fillers.
        if (!ok)
            return;
        QTEST(where, "zone");
        QByteArrayList texts;
        for (const Colour& c : colours) {
            // The bytes are taken by field name, so swapped channels would show as a different
            // text, such as 0000ff for red.
            const char rgb[3] = {char(c.red), char(c.green), char(c.blue)};
            texts.append(QByteArray(rgb, 3).toHex());
        }
        QTEST(texts.join(' '), "colours");
    }

    // A mode choice in the layout of the connection's version: brightness only from 3 on.
    void modeChoice_data() {
        QTest::addColumn<uint>("version");
        QTest::newRow("version 4") << 4u;
        QTest::newRow("version 3") << 3u;
        QTest::newRow("version 2") << 2u;
        QTest::newRow("version 0") << 0u;
    }
    void modeChoice() {
        QFETCH(uint, version);
        const Mode breathing = smallKeyboard().modes[1];
        // Four bytes for the size, filled in below, and the mode index 1 in the next four.
        // appendMode() adds the block behind them.
        Bytes payload = hex("00 00 00 00 01 00 00 00");
        appendMode(payload, breathing, version);
        const std::uint32_t size = std::uint32_t(payload.size());
        // One byte is enough because the sizes stay below 256; the other three are already zero.
        payload[0] = std::uint8_t(size);
        // The block is 12 bytes of name, 48 of numbers and 6 of colours, which with the 8 in front
        // makes 74. Below version 3 three brightness numbers are missing: 74 - 12 = 62.
        QCOMPARE(size, version >= 3 ? 74u : 62u);
        const auto choice = parseUpdateMode(payload, version);
        QVERIFY(choice);
        QCOMPARE(choice->index, 1);
        QCOMPARE(QByteArray::fromStdString(choice->mode.name), QByteArray("Breathing"));
        QCOMPARE(choice->mode.speed, 2u);
        // Brightness is not transmitted below version 3, so the parsed mode has 0 there although
        // 100 was put in.
        QCOMPARE(choice->mode.brightness, version >= 3 ? 100u : 0u);
        QCOMPARE(choice->mode.colourMode, 2u);
        QCOMPARE(choice->mode.colours.size(), std::size_t(1));
        QVERIFY(choice->mode.colours[0] == (Colour{0xff, 0, 0}));
        // Read in another version's layout, the block does not fit.
        QVERIFY(!parseUpdateMode(payload, version >= 3 ? 2 : 3));
        Bytes cut = payload;
        cut.pop_back();
        // The size is corrected to the shorter length, so that the refusal comes from the
        // incomplete mode block and not from a size that disagrees with the payload.
        cut[0] = std::uint8_t(cut.size());
        QVERIFY(!parseUpdateMode(cut, version));
    }

    void smallRequests() {
        QCOMPARE(parseVersionRequest(hex("05 00 00 00")), std::optional<std::uint32_t>(5));
        QCOMPARE(parseVersionRequest(hex("05 00 00")), std::nullopt);
        // A data request without payload counts as version 0. A payload that is neither empty nor
        // 4 bytes long is refused, as the row of two bytes shows.
        QCOMPARE(parseDataRequest({}), std::optional<std::uint32_t>(0));
        QCOMPARE(parseDataRequest(hex("03 00 00 00")), std::optional<std::uint32_t>(3));
        QCOMPARE(parseDataRequest(hex("03 00")), std::nullopt);
        QCOMPARE(toHex(emptyListPayload()), QByteArray("06 00 00 00 00 00"));
        // The bytes spell Open, a line break, RGB, a NUL and x. The line break is dropped and the
        // name ends at the NUL.
        QCOMPARE(QByteArray::fromStdString(parseClientName(hex("4f 70 65 6e 0a 52 47 42 00 78"))),
                 QByteArray("OpenRGB"));
        // There is no NUL in these 300 bytes, so the name must be cut at the limit and not at a
        // terminator.
        const Bytes longName(300, 'a');
        QCOMPARE(parseClientName(longName).size(), kMaxClientNameBytes);
    }
};

// The main function creates a QCoreApplication, so the tests run without a display. The class is
// declared in this .cpp, which is why the moc output is included after it.
QTEST_GUILESS_MAIN(TestOpenRgbCodec)
#include "tst_openrgbcodec.moc"
