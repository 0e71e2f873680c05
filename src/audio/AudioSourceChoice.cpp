#include "audio/AudioSourceChoice.h"

#include "audio/source/LoopbackSource.h"
#if KORVELIN_WITH_PULSE
#include "audio/source/PulseLoopbackSource.h"
#endif
#include "audio/source/WavFile.h"
#include "audio/source/WavFileSource.h"

#include <QMutex>
#include <QMutexLocker>
#if !KORVELIN_WITH_PULSE
#include <chrono>
#include <condition_variable>
#include <mutex>
#endif

namespace korvelin {

namespace {
QMutex g_mutex;
QString g_audioFile;

#if !KORVELIN_WITH_PULSE
// A build without libpulse has nothing to capture: this source behaves like the PulseAudio
// one while no sound server is running, so the capture object just keeps waiting.
class NoLoopbackSource final : public LoopbackSource {
public:
    void start() override {}
    bool probe(int) override { return false; }
    bool isOpen() const override { return false; }
    void setActive(bool) override {
        std::lock_guard lock(m_mutex);
        m_interrupted = false;
    }
    ReadStatus read(CaptureBlock&, int timeoutMs) override {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this] { return m_interrupted; });
        if (m_interrupted) {
            m_interrupted = false;
            return ReadStatus::Interrupted;
        }
        return ReadStatus::Unavailable;
    }
    void interrupt() override {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
        m_wake.notify_all();
    }
    bool muted() const override { return false; }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_interrupted = false;
};
#endif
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
#if KORVELIN_WITH_PULSE
    return std::make_unique<PulseLoopbackSource>();
#else
    return std::make_unique<NoLoopbackSource>();
#endif
}

} // namespace korvelin
