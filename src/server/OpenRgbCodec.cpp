/*
 * Turns OpenRGB packets into plain structs and back. Incoming bytes pass through PacketReader,
 * which is fed as data arrives and then drained with next(); the payload of each packet goes to
 * the parse function for its id. Those parsers share the bounds-checked Reader and return nothing
 * unless the payload has the expected shape down to its last byte. Outgoing blocks are appended
 * field by field to a byte vector and wrapped by packet(). Field order and version conditions are
 * the format itself, so the writer and parser of a block have to change together.
 */
#include "server/OpenRgbCodec.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvelin::openrgb {

namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'R', 'G', 'B'};

// Four bytes must be readable at `p`. Lowest byte first: 2A 01 00 00 gives 0x12A, which is 298.
// Each byte is widened before its shift, since shifting a promoted int by 24 could reach the sign
// bit.
std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void putU16(Bytes& out, std::uint16_t value) {
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}

void putU32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t(value >> shift));
}

// The conversion keeps the bit pattern, so -1 goes out as FF FF FF FF and i32() reads it back as
// -1.
void putI32(Bytes& out, std::int32_t value) {
    putU32(out, std::uint32_t(value));
}

// Overwrites four bytes that must already exist; nothing is appended. It fills in a length that is
// known only once the block is complete.
void setU32(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
}

// A u16 count: what does not fit is not sent.
std::uint16_t countOf(std::size_t n) {
    // Callers use the result both as the count written and as the loop limit, so the two agree
    // even when a list is cut: 70000 entries are announced and sent as 65535.
    return std::uint16_t(std::min<std::size_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

void putString(Bytes& out, const std::string& text) {
    // The length counts the NUL.
    const std::size_t length = std::min<std::size_t>(text.size(), 0xFFFE);
    // The cap of 0xFFFE leaves room for the NUL, so the length sent is at most 0xFFFF and cannot
    // wrap to 0. "abc" goes out as 04 00, the three letters and 00.
    putU16(out, std::uint16_t(length + 1));
    out.insert(out.end(), text.begin(), text.begin() + std::ptrdiff_t(length));
    out.push_back(0);
}

void putColour(Bytes& out, const Colour& colour) {
    out.push_back(colour.red);
    out.push_back(colour.green);
    out.push_back(colour.blue);
    // A colour takes four bytes on the wire; the last is padding, which Reader::colour() skips.
    out.push_back(0);
}

// Reads a payload front to back; once a read runs past the end every later read fails too.
class Reader {
public:
    // Holds a reference, so the payload must outlive the reader.
    explicit Reader(const Bytes& bytes) : m_bytes(bytes) {}
    bool ok() const { return m_ok; }
    std::size_t remaining() const { return m_ok ? m_bytes.size() - m_pos : 0; }
    // The parsers' closing check: it fails both when an earlier read ran out of bytes and when
    // bytes are left over.
    bool atEnd() const { return m_ok && m_pos == m_bytes.size(); }

    std::uint16_t u16() {
        if (!take(2))
            return 0;
        return std::uint16_t(m_bytes[m_pos - 2] | m_bytes[m_pos - 1] << 8);
    }
    std::uint32_t u32() {
        if (!take(4))
            return 0;
        return readU32(m_bytes.data() + m_pos - 4);
    }
    std::int32_t i32() { return std::int32_t(u32()); }
    Colour colour() {
        if (!take(4))
            return {};
        const std::uint8_t* p = m_bytes.data() + m_pos - 4;
        return {p[0], p[1], p[2]};
    }
    // At most `length` bytes, up to a NUL.
    std::string string() {
        // If the length itself cannot be read, u16() returns 0, and take(0) still fails because
        // m_ok is already false.
        const std::uint16_t length = u16();
        if (!take(length))
            return {};
        const char* p = reinterpret_cast<const char*>(m_bytes.data() + m_pos - length);
        // strnlen keeps the scan inside the field, so a string without a NUL is taken at its full
        // length.
        return std::string(p, strnlen(p, length));
    }
    std::vector<Colour> colours(std::uint16_t n) {
        std::vector<Colour> out;
        // Compared with the bytes really there before reserve(), so a large count in a short
        // payload allocates nothing. A count of 65535 would need 262140 bytes.
        if (std::size_t(n) * 4 > remaining()) {
            m_ok = false;
            return out;
        }
        out.reserve(n);
        for (std::uint16_t i = 0; i < n; ++i)
            out.push_back(colour());
        return out;
    }

private:
    bool take(std::size_t n) {
        // m_pos never passes the size, so the subtraction cannot wrap, whereas m_pos + n could for
        // a huge n. A failed take leaves the position alone.
        if (!m_ok || n > m_bytes.size() - m_pos) {
            m_ok = false;
            return false;
        }
        m_pos += n;
        return true;
    }

    const Bytes& m_bytes;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

// data_size leads the payload and equals its length.
bool dataSizeMatches(Reader& reader, const Bytes& payload) {
    // The size counts its own four bytes. For an empty payload u32() returns 0, which equals the
    // length, so it is ok() that rejects it.
    return reader.u32() == payload.size() && reader.ok();
}

} // namespace

// The caller must have kHeaderSize bytes ready. A bad magic leaves `header` untouched; for a size
// that is too large the fields are filled in all the same.
HeaderError parseHeader(const std::uint8_t* bytes, Header* header) {
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        return HeaderError::BadMagic;
    header->dev = readU32(bytes + 4);
    header->id = readU32(bytes + 8);
    header->size = readU32(bytes + 12);
    return header->size > kMaxPayloadBytes ? HeaderError::TooLarge : HeaderError::None;
}

Bytes headerBytes(const Header& header) {
    Bytes out(kMagic, kMagic + 4);
    putU32(out, header.dev);
    putU32(out, header.id);
    putU32(out, header.size);
    return out;
}

Bytes packet(std::uint32_t dev, std::uint32_t id, const Bytes& payload) {
    Bytes out = headerBytes({dev, id, std::uint32_t(payload.size())});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bool PacketReader::feed(const std::uint8_t* data, std::size_t size) {
    if (m_error != HeaderError::None)
        return false;
    // Never more than one header and its (bounded) payload are held at once: the caller
    // takes each packet out with next() before feeding the rest.
    m_buffer.insert(m_buffer.end(), data, data + size);
    // The buffer starts at a packet boundary, because next() removes whole packets. The header can
    // therefore be judged as soon as 16 bytes are in, before its payload arrives.
    if (m_buffer.size() >= kHeaderSize) {
        Header header;
        m_error = parseHeader(m_buffer.data(), &header);
        if (m_error != HeaderError::None) {
            m_buffer.clear();
            m_buffer.shrink_to_fit();
            return false;
        }
    }
    return true;
}

std::optional<Packet> PacketReader::next() {
    if (m_error != HeaderError::None || m_buffer.size() < kHeaderSize)
        return std::nullopt;
    Packet packet;
    m_error = parseHeader(m_buffer.data(), &packet.header);
    if (m_error != HeaderError::None) {
        m_buffer.clear();
        return std::nullopt;
    }
    // A header announcing 4 bytes makes a total of 20; until that many are buffered nothing is
    // removed, and the caller simply feeds more.
    const std::size_t total = kHeaderSize + packet.header.size;
    if (m_buffer.size() < total)
        return std::nullopt;
    packet.payload.assign(m_buffer.begin() + kHeaderSize, m_buffer.begin() + std::ptrdiff_t(total));
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(total));
    // The next header, if it is in already, is judged at once.
    if (m_buffer.size() >= kHeaderSize) {
        // A bad header here spoils the stream, but the packet already taken out is still returned;
        // the next call to next() or feed() reports the break.
        Header header;
        m_error = parseHeader(m_buffer.data(), &header);
        if (m_error != HeaderError::None)
            m_buffer.clear();
    }
    return packet;
}

// Version 3 adds three fields in two places: the brightness range after the speed range, and the
// brightness after the speed. parseUpdateMode reads the same order.
void appendMode(Bytes& out, const Mode& mode, std::uint32_t version) {
    putString(out, mode.name);
    putI32(out, mode.value);
    putU32(out, mode.flags);
    putU32(out, mode.speedMin);
    putU32(out, mode.speedMax);
    if (version >= 3) {
        putU32(out, mode.brightnessMin);
        putU32(out, mode.brightnessMax);
    }
    putU32(out, mode.coloursMin);
    putU32(out, mode.coloursMax);
    putU32(out, mode.speed);
    if (version >= 3)
        putU32(out, mode.brightness);
    putU32(out, mode.direction);
    putU32(out, mode.colourMode);
    const std::uint16_t n = countOf(mode.colours.size());
    putU16(out, n);
    for (std::uint16_t i = 0; i < n; ++i)
        putColour(out, mode.colours[i]);
}

namespace {

void appendZone(Bytes& out, const Zone& zone, std::uint32_t version) {
    putString(out, zone.name);
    putI32(out, zone.type);
    putU32(out, zone.ledsMin);
    putU32(out, zone.ledsMax);
    putU32(out, zone.ledsCount);
    // Only a matrix zone carries a map, and only one that fits the u16 length.
    const std::size_t cells = std::size_t(zone.height) * zone.width;
    // The map's length covers height, width and four bytes per cell: 8 + 4 * 16381 = 65532 still
    // fits a u16, one cell more makes 65536. A map that does not match height times width is
    // replaced by length 0.
    const bool withMap =
        zone.type == kZoneMatrix && cells > 0 && cells <= 16381 && zone.map.size() == cells;
    if (withMap) {
        putU16(out, std::uint16_t(8 + 4 * cells));
        putU32(out, zone.height);
        putU32(out, zone.width);
        for (std::uint32_t index : zone.map)
            putU32(out, index);
    } else {
        putU16(out, 0);
    }
    if (version >= 4)
        putU16(out, 0); // segments: none on a keyboard
    if (version >= 5)
        putU32(out, zone.flags);
}

} // namespace

Bytes controllerData(const Controller& controller, std::uint32_t version) {
    version = std::min(version, kMaxProtocolVersion);
    Bytes out;
    putU32(out, 0); // data_size, set below
    putI32(out, controller.type);
    putString(out, controller.name);
    if (version >= 1)
        putString(out, controller.vendor);
    putString(out, controller.description);
    putString(out, controller.version);
    putString(out, controller.serial);
    putString(out, controller.location);
    const std::uint16_t modes = countOf(controller.modes.size());
    putU16(out, modes);
    // The active mode stands between the count and the mode blocks, and is not counted as one of
    // them.
    putI32(out, controller.activeMode);
    for (std::uint16_t i = 0; i < modes; ++i)
        appendMode(out, controller.modes[i], version);
    const std::uint16_t zones = countOf(controller.zones.size());
    putU16(out, zones);
    for (std::uint16_t i = 0; i < zones; ++i)
        appendZone(out, controller.zones[i], version);
    const std::uint16_t leds = countOf(controller.leds.size());
    putU16(out, leds);
    for (std::uint16_t i = 0; i < leds; ++i) {
        putString(out, controller.leds[i].name);
        putU32(out, controller.leds[i].value);
    }
    const std::uint16_t colours = countOf(controller.colours.size());
    putU16(out, colours);
    for (std::uint16_t i = 0; i < colours; ++i)
        putColour(out, controller.colours[i]);
    if (version >= 5) {
        const std::uint16_t names = countOf(controller.altNames.size());
        putU16(out, names);
        for (std::uint16_t i = 0; i < names; ++i)
            putString(out, controller.altNames[i]);
        putU32(out, controller.flags);
    }
    // Known only now that all is written; it includes the four bytes it occupies, as
    // dataSizeMatches expects of incoming blocks.
    setU32(out, 0, std::uint32_t(out.size()));
    return out;
}

Bytes u32Payload(std::uint32_t value) {
    Bytes out;
    putU32(out, value);
    return out;
}

Bytes emptyListPayload() {
    Bytes out;
    // Six is the whole payload: four bytes of size and two for a count of zero.
    putU32(out, 6);
    putU16(out, 0);
    return out;
}

std::optional<std::uint32_t> parseVersionRequest(const Bytes& payload) {
    if (payload.size() != 4)
        return std::nullopt;
    return readU32(payload.data());
}

std::optional<std::uint32_t> parseDataRequest(const Bytes& payload) {
    if (payload.empty())
        return 0u;
    if (payload.size() != 4)
        return std::nullopt;
    return readU32(payload.data());
}

std::string parseClientName(const Bytes& payload) {
    std::string name;
    for (std::uint8_t byte : payload) {
        // The limit applies to the bytes kept, so dropped control characters do not use it up.
        // Bytes from 0x80 on are kept as they are.
        if (byte == 0 || name.size() >= kMaxClientNameBytes)
            break;
        if (byte >= 0x20 && byte != 0x7F)
            name.push_back(char(byte));
    }
    return name;
}

// Two colours make 4 + 2 + 2 * 4 = 14 bytes. A count that disagrees with the length fails either
// in colours() or at atEnd().
std::optional<std::vector<Colour>> parseUpdateLeds(const Bytes& payload) {
    Reader reader(payload);
    if (!dataSizeMatches(reader, payload))
        return std::nullopt;
    const std::uint16_t n = reader.u16();
    std::vector<Colour> colours = reader.colours(n);
    if (!reader.atEnd())
        return std::nullopt;
    return colours;
}

std::optional<ZoneColours> parseUpdateZoneLeds(const Bytes& payload) {
    Reader reader(payload);
    if (!dataSizeMatches(reader, payload))
        return std::nullopt;
    ZoneColours out;
    out.zone = reader.u32();
    const std::uint16_t n = reader.u16();
    out.colours = reader.colours(n);
    if (!reader.atEnd())
        return std::nullopt;
    return out;
}

std::optional<SingleLed> parseUpdateSingleLed(const Bytes& payload) {
    // This request has no data_size: four bytes of index and four of colour. With the length fixed
    // here, neither read below can fail.
    if (payload.size() != 8)
        return std::nullopt;
    Reader reader(payload);
    SingleLed out;
    out.led = reader.i32();
    out.colour = reader.colour();
    return out;
}

// The version must be the one the client serialises with. Read as version 2, a version 3 block
// would be 12 bytes out of step by its end and be refused or misread. Index and mode values are
// not judged here.
std::optional<ModeChoice> parseUpdateMode(const Bytes& payload, std::uint32_t version) {
    Reader reader(payload);
    if (!dataSizeMatches(reader, payload))
        return std::nullopt;
    ModeChoice out;
    out.index = reader.i32();
    Mode& mode = out.mode;
    mode.name = reader.string();
    mode.value = reader.i32();
    mode.flags = reader.u32();
    mode.speedMin = reader.u32();
    mode.speedMax = reader.u32();
    if (version >= 3) {
        mode.brightnessMin = reader.u32();
        mode.brightnessMax = reader.u32();
    }
    mode.coloursMin = reader.u32();
    mode.coloursMax = reader.u32();
    mode.speed = reader.u32();
    if (version >= 3)
        mode.brightness = reader.u32();
    mode.direction = reader.u32();
    mode.colourMode = reader.u32();
    const std::uint16_t n = reader.u16();
    mode.colours = reader.colours(n);
    if (!reader.atEnd())
        return std::nullopt;
    return out;
}

} // namespace korvelin::openrgb
