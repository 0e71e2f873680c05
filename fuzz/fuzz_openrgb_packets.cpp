// The SDK server's parser: a client's stream split into packets in pieces of any size, and
// every packet read as each of the writes and requests, in each protocol version.
#include "server/OpenRgbCodec.h"

#include <cstddef>
#include <cstdint>

using namespace korvelin::openrgb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the piece size the stream arrives in.
    const std::size_t piece = std::size_t(data[0] % 64) + 1;
    PacketReader reader;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        if (!reader.feed(data + at, n))
            break;
        while (std::optional<Packet> p = reader.next()) {
            if (p->payload.size() != p->header.size || p->header.size > kMaxPayloadBytes)
                __builtin_trap();
            const Bytes& payload = p->payload;
            if (auto colours = parseUpdateLeds(payload)) {
                if (6 + 4 * colours->size() != payload.size())
                    __builtin_trap();
            }
            if (auto zone = parseUpdateZoneLeds(payload)) {
                if (10 + 4 * zone->colours.size() != payload.size())
                    __builtin_trap();
            }
            parseUpdateSingleLed(payload);
            parseVersionRequest(payload);
            parseDataRequest(payload);
            if (parseClientName(payload).size() > kMaxClientNameBytes)
                __builtin_trap();
            for (std::uint32_t version = 0; version <= kMaxProtocolVersion; ++version) {
                if (auto choice = parseUpdateMode(payload, version)) {
                    // What was read, written again in the same layout, reads back the same.
                    Bytes again = {0, 0, 0, 0};
                    const auto index = std::uint32_t(choice->index);
                    for (int shift = 0; shift < 32; shift += 8)
                        again.push_back(std::uint8_t(index >> shift));
                    appendMode(again, choice->mode, version);
                    const auto size = std::uint32_t(again.size());
                    for (int i = 0; i < 4; ++i)
                        again[std::size_t(i)] = std::uint8_t(size >> (8 * i));
                    const auto back = parseUpdateMode(again, version);
                    if (!back || back->index != choice->index ||
                        back->mode.name != choice->mode.name ||
                        back->mode.speed != choice->mode.speed ||
                        back->mode.brightness != choice->mode.brightness ||
                        back->mode.colourMode != choice->mode.colourMode ||
                        back->mode.colours != choice->mode.colours)
                        __builtin_trap();
                }
            }
        }
    }
    if (reader.buffered() > kHeaderSize + kMaxPayloadBytes + 64)
        __builtin_trap();
    return 0;
}
