#include "audio/AudioSourceChoice.h"

#include "audio/source/PulseLoopbackSource.h"
#include "audio/source/WavFile.h"
#include "audio/source/WavFileSource.h"

#include <QMutex>
#include <QMutexLocker>

namespace korvelin {

namespace {
QMutex g_mutex;
QString g_audioFile;
} // namespace

bool setAudioFile(const QString& path, QString* error) {
    if (!path.isEmpty() && !readWavHeader(path, nullptr, error))
        return false;
    QMutexLocker lock(&g_mutex);
    g_audioFile = path;
    return true;
}

QString audioFile() {
    QMutexLocker lock(&g_mutex);
    return g_audioFile;
}

std::unique_ptr<LoopbackSource> makeLoopbackSource() {
    const QString file = audioFile();
    if (!file.isEmpty())
        return std::make_unique<WavFileSource>(file);
    return std::make_unique<PulseLoopbackSource>();
}

} // namespace korvelin
