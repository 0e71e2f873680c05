#include "audio/AudioSourceChoice.h"

#include "audio/source/DemoMusicSource.h"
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
// As long as the capture object's own start-up probe waits for the sound server.
constexpr int kDemoProbeTimeoutMs = 2000;
QMutex g_mutex;
QString g_audioFile;
bool g_demoFallback = false;
AudioSourceKind g_chosen = AudioSourceKind::Output;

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
        const auto interrupted = [this] { return m_interrupted; };
        if (timeoutMs == kNoTimeout)
            m_wake.wait(lock, interrupted);
        else
            m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), interrupted);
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

void setDemoFallback(bool on) {
    QMutexLocker lock(&g_mutex);
    g_demoFallback = on;
}

AudioSourceKind chosenAudioSource() {
    QMutexLocker lock(&g_mutex);
    return g_chosen;
}

namespace {
void noteChoice(AudioSourceKind kind) {
    QMutexLocker lock(&g_mutex);
    g_chosen = kind;
}
bool demoFallback() {
    QMutexLocker lock(&g_mutex);
    return g_demoFallback;
}
} // namespace

std::unique_ptr<LoopbackSource> makeLoopbackSource() {
    const QString file = audioFile();
    if (!file.isEmpty()) {
        noteChoice(AudioSourceKind::File);
        return std::make_unique<WavFileSource>(file);
    }
#if KORVELIN_WITH_PULSE
    auto output = std::make_unique<PulseLoopbackSource>();
    if (demoFallback()) {
        // Ask the sound server now; the capture object's own start and probe then find the
        // answer already there.
        output->start();
        if (!output->probe(kDemoProbeTimeoutMs)) {
            noteChoice(AudioSourceKind::Demo);
            return std::make_unique<DemoMusicSource>();
        }
    }
    noteChoice(AudioSourceKind::Output);
    return output;
#else
    if (demoFallback()) {
        noteChoice(AudioSourceKind::Demo);
        return std::make_unique<DemoMusicSource>();
    }
    noteChoice(AudioSourceKind::Output);
    return std::make_unique<NoLoopbackSource>();
#endif
}

} // namespace korvelin
