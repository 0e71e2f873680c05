// Captured blocks in any format the capture could report, and the spectrum image analyser
// fed with what the block holds.
#include "FuzzInput.h"

#include "audio/SpectrumAnalysis.h"
#include "audio/SpectrumImageAnalyser.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept between inputs, so setFormat also runs on state left behind by earlier formats and
    // blocks.
    static korvelin::SpectrumAnalysis analysis;
    fuzzing::FuzzInput in(data, size);
    static constexpr std::uint16_t kTags[] = {1, 3, 0xFF, 0xFFFE, 2};
    static constexpr std::uint16_t kBits[] = {8, 16, 24, 32, 64, 0, 12};
    korvelin::AudioFormat format;
    format.formatTag = kTags[in.byte() % 5];
    format.bitsPerSample = kBits[in.byte() % 7];
    format.channels = in.byte() % 9;
    format.sampleRate = 48000;
    // The frame count is read from the input on its own, so a block can claim up to 65535 frames
    // whatever number of bytes follows.
    const std::uint32_t frames = in.u16();
    const bool image = in.byte() & 1;
    const QByteArray packet = in.rest();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.constData());

    analysis.setFormat(format);
    // Twice: the second time is the repeat path.
    for (int k = 0; k < 2; ++k)
        analysis.analysePacket(bytes, std::size_t(packet.size()), frames);

    if (image && packet.size() >= 4) {
        std::vector<float> samples(std::size_t(packet.size()) / 4);
        // Bytes after the last whole float are dropped: a packet of 10 bytes gives 2 samples. The
        // copy hands the analyser properly aligned floats.
        std::memcpy(samples.data(), bytes, samples.size() * 4);
        // The format can have 0 channels, which would otherwise divide by zero below.
        const std::size_t channels = format.channels ? format.channels : 1;
        static korvelin::SpectrumImageAnalyser imageAnalyser;
        imageAnalyser.addPacket(samples.data(), samples.size(), samples.size() / channels);
        imageAnalyser.runPass();
    }
    return 0;
}
