#pragma once
// The bytes of the OpenRGB SDK protocol, apart from any socket or keyboard: the 16-byte
// header, the packets a client streams (split with bounds before anything is allocated), the
// controller data block in versions 0 to 5, and the LED, zone and mode writes. Everything is
// little-endian and packed; every read is bounds-checked, since every byte comes from a peer.
//
// Standard library only, so the parser can be fuzzed and tested alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvelin::openrgb {

using Bytes = std::vector<std::uint8_t>;

// Korvelin speaks versions 0..5 and answers a version request with 5.
inline constexpr std::uint32_t kMaxProtocolVersion = 5;
inline constexpr std::size_t kHeaderSize = 16;
// A keyboard needs a few KiB for anything legitimate; a larger size closes the connection
// before anything is allocated.
inline constexpr std::uint32_t kMaxPayloadBytes = 1024 * 1024;
// Client names are cut to this many bytes.
inline constexpr std::size_t kMaxClientNameBytes = 128;
inline constexpr std::uint32_t kNoLed = 0xFFFFFFFFu;

enum PacketId : std::uint32_t {
    kRequestControllerCount = 0,
    kRequestControllerData = 1,
    kRequestProtocolVersion = 40,
    kSetClientName = 50,
    kDeviceListUpdated = 100,
    kRequestRescanDevices = 140,
    kRequestProfileList = 150,
    kRequestSaveProfile = 151,
    kRequestLoadProfile = 152,
    kRequestDeleteProfile = 153,
    kRequestPluginList = 200,
    kPluginSpecific = 201,
    kResizeZone = 1000,
    kClearSegments = 1001,
    kAddSegment = 1002,
    kUpdateLeds = 1050,
    kUpdateZoneLeds = 1051,
    kUpdateSingleLed = 1052,
    kSetCustomMode = 1100,
    kUpdateMode = 1101,
    kSaveMode = 1102,
};

enum DeviceType : std::int32_t { kDeviceKeyboard = 5 };
enum ZoneType : std::int32_t { kZoneSingle = 0, kZoneLinear = 1, kZoneMatrix = 2 };
enum ModeFlag : std::uint32_t {
    kHasSpeed = 1u << 0,
    kHasDirectionLR = 1u << 1,
    kHasDirectionUD = 1u << 2,
    kHasDirectionHV = 1u << 3,
    kHasBrightness = 1u << 4,
    kHasPerLedColour = 1u << 5,
    kHasModeSpecificColour = 1u << 6,
    kHasRandomColour = 1u << 7,
    kManualSave = 1u << 8,
    kAutomaticSave = 1u << 9,
};
enum ColourMode : std::uint32_t {
    kColourNone = 0,
    kColourPerLed = 1,
    kColourModeSpecific = 2,
    kColourRandom = 3
};

struct Header {
    std::uint32_t dev = 0;
    std::uint32_t id = 0;
    std::uint32_t size = 0;
};

enum class HeaderError { None, BadMagic, TooLarge };

// The header in the first kHeaderSize bytes of `bytes`.
HeaderError parseHeader(const std::uint8_t* bytes, Header* header);
Bytes headerBytes(const Header& header);
// Header and payload in one piece (replies go out in one write).
Bytes packet(std::uint32_t dev, std::uint32_t id, const Bytes& payload = {});

struct Packet {
    Header header;
    Bytes payload;
};

// Splits a client's stream into whole packets. A bad magic or a size past kMaxPayloadBytes
// ends the stream for good: there is no way to find the next header.
class PacketReader {
public:
    // Takes the bytes that came in; false once the stream is broken.
    bool feed(const std::uint8_t* data, std::size_t size);
    // The next whole packet, if one is in.
    std::optional<Packet> next();
    HeaderError error() const { return m_error; }
    // Bytes of a packet begun but not complete (the header, or a payload being read).
    bool midPacket() const { return !m_buffer.empty(); }
    std::size_t buffered() const { return m_buffer.size(); }

private:
    Bytes m_buffer;
    HeaderError m_error = HeaderError::None;
};

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
};

struct Mode {
    std::string name;
    std::int32_t value = 0;
    std::uint32_t flags = 0;
    std::uint32_t speedMin = 0;
    std::uint32_t speedMax = 0;
    std::uint32_t brightnessMin = 0; // version 3 and later
    std::uint32_t brightnessMax = 0;
    std::uint32_t coloursMin = 0;
    std::uint32_t coloursMax = 0;
    std::uint32_t speed = 0;
    std::uint32_t brightness = 0;
    std::uint32_t direction = 0;
    std::uint32_t colourMode = kColourNone;
    std::vector<Colour> colours;
};

struct Zone {
    std::string name;
    std::int32_t type = kZoneSingle;
    std::uint32_t ledsMin = 0;
    std::uint32_t ledsMax = 0;
    std::uint32_t ledsCount = 0;
    // A matrix zone's map, row-major; kNoLed for a place without an LED.
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::vector<std::uint32_t> map;
    std::uint32_t flags = 0; // version 5
};

struct Led {
    std::string name;
    std::uint32_t value = 0;
};

struct Controller {
    std::int32_t type = kDeviceKeyboard;
    std::string name;
    std::string vendor; // version 1 and later
    std::string description;
    std::string version;
    std::string serial;
    std::string location;
    std::vector<Mode> modes;
    std::int32_t activeMode = 0;
    std::vector<Zone> zones;
    std::vector<Led> leds;
    std::vector<Colour> colours;
    std::vector<std::string> altNames; // version 5
    std::uint32_t flags = 0;           // version 5
};

// The payload of the reply to a data request in `version` (clamped to kMaxProtocolVersion),
// data_size first. Strings longer than a u16 allows are cut.
Bytes controllerData(const Controller& controller, std::uint32_t version);

// Replies of fixed shape.
Bytes u32Payload(std::uint32_t value);
// An empty profile or plugin list.
Bytes emptyListPayload();

// Requests. Nothing comes back for a payload of the wrong shape.

// 40: the client's highest version.
std::optional<std::uint32_t> parseVersionRequest(const Bytes& payload);
// 1: the version to serialise with; an empty payload is version 0.
std::optional<std::uint32_t> parseDataRequest(const Bytes& payload);
// 50: the name, cut to kMaxClientNameBytes at its NUL, control characters dropped.
std::string parseClientName(const Bytes& payload);

// 1050: colours from LED 0 on.
std::optional<std::vector<Colour>> parseUpdateLeds(const Bytes& payload);
struct ZoneColours {
    std::uint32_t zone = 0;
    std::vector<Colour> colours;
};
// 1051.
std::optional<ZoneColours> parseUpdateZoneLeds(const Bytes& payload);
struct SingleLed {
    std::int32_t led = 0;
    Colour colour;
};
// 1052: exactly 8 bytes.
std::optional<SingleLed> parseUpdateSingleLed(const Bytes& payload);
struct ModeChoice {
    std::int32_t index = 0;
    Mode mode;
};
// 1101 and 1102, laid out in the connection's negotiated `version`.
std::optional<ModeChoice> parseUpdateMode(const Bytes& payload, std::uint32_t version);

// The mode block alone, as it stands inside the controller data (tests, clients).
void appendMode(Bytes& out, const Mode& mode, std::uint32_t version);

} // namespace korvelin::openrgb
