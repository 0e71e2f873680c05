#pragma once
// The tests' music: a bass and a melody tone under a beating envelope, written as a WAV file
// for the capture's file source, so every 10 ms block differs and is audible.

#include "TestSupport.h"
#include "WavWriter.h"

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
    return testsupport::writeFile(
        path, testsupport::wavFile(testsupport::WavSpec{3, channels, rate, 32}, data));
}

} // namespace musicwav
