// WAV files given to --audio-file: the header reader and the conversion of the samples it
// accepts to floats.
#include "FuzzInput.h"

#include "audio/source/WavFile.h"

#include <QFile>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = fuzzing::writeScratchFile(bytes, ".wav");
    korvelin::WavInfo info;
    QString error;
    const bool ok = korvelin::readWavHeader(path, &info, &error);
    QFile::remove(path);
    if (!ok) {
        if (error.isEmpty())
            __builtin_trap(); // a refusal always says why
        return 0;
    }
    // What the header promises must be in the file: the source reads it with pread.
    const std::uint64_t frameBytes = info.format.bytesPerFrame();
    if (frameBytes == 0 || info.frames == 0 || info.dataOffset + info.frames * frameBytes > size)
        __builtin_trap();
    const std::uint64_t frames = std::min<std::uint64_t>(info.frames, 4800);
    const std::size_t samples = std::size_t(frames) * info.format.channels;
    std::vector<std::uint8_t> out(samples * 4);
    korvelin::wavSamplesToFloat(data + info.dataOffset, samples, info.format, out.data());
    return 0;
}
