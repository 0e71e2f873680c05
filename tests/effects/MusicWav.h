#pragma once
// A short piece of "music" written as a WAV file for the capture's file source: a bass and a
// melody tone under a beating envelope, so every 10 ms block differs and is audible.

#include <QFile>
#include <QString>
#include <QtEndian>
#include <cmath>

namespace musicwav {

// 32-bit float stereo at 48 kHz (the usual mix format of a sound server), `seconds` long.
// False when the file cannot be written.
inline bool writeMusic(const QString& path, double seconds = 2.0) {
    constexpr int rate = 48000;
    constexpr int channels = 2;
    const int frames = int(seconds * rate);
    QByteArray data;
    data.reserve(frames * channels * 4);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double envelope = 0.25 + 0.7 * std::fabs(std::sin(2.0 * M_PI * 2.0 * t));
        const double sample = envelope * (0.6 * std::sin(2.0 * M_PI * 110.0 * t) +
                                          0.4 * std::sin(2.0 * M_PI * 880.0 * t));
        const float value = float(sample);
        for (int c = 0; c < channels; ++c) {
            char bytes[4];
            qToLittleEndian<float>(value, bytes);
            data.append(bytes, 4);
        }
    }
    auto u32 = [](quint32 v) {
        char b[4];
        qToLittleEndian<quint32>(v, b);
        return QByteArray(b, 4);
    };
    auto u16 = [](quint16 v) {
        char b[2];
        qToLittleEndian<quint16>(v, b);
        return QByteArray(b, 2);
    };
    QByteArray file = "RIFF" + u32(quint32(36 + data.size())) + "WAVE";
    file += "fmt " + u32(16) + u16(3) + u16(channels) + u32(rate) + u32(rate * channels * 4) +
            u16(channels * 4) + u16(32);
    file += "data" + u32(quint32(data.size())) + data;
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(file) == file.size();
}

} // namespace musicwav
