#include "audio/AudioSourceChoice.h"

#include "audio/source/DemoMusicSource.h"
#include "audio/source/LoopbackSource.h"
#if KORVELIN_WITH_PULSE
#include "audio/source/PulseLoopbackSource.h"
#endif
#include "audio/source/WavFile.h"
#include "audio/source/WavFileSource.h"

#if !KORVELIN_WITH_PULSE
#include <chrono>
#include <condition_variable>
#include <mutex>
#endif

namespace korvelin {

namespace {
// As long as the capture object's own start-up probe waits for the sound server.
constexpr int kDemoProbeTimeoutMs = 2000;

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

bool checkAudioFile(const QString& path, QString* error) {
    return readWavHeader(path, nullptr, error);
}

std::unique_ptr<LoopbackSource> makeLoopbackSource(const AudioSourceOptions& options,
                                                   AudioSourceKind* kind) {
    const auto made = [kind](AudioSourceKind what) {
        if (kind)
            *kind = what;
    };
    if (!options.file.isEmpty()) {
        made(AudioSourceKind::File);
        return std::make_unique<WavFileSource>(options.file);
    }
#if KORVELIN_WITH_PULSE
    auto output = std::make_unique<PulseLoopbackSource>();
    if (options.demoFallback) {
        // Ask the sound server now; the capture object's own start and probe then find the
        // answer already there.
        output->start();
        if (!output->probe(kDemoProbeTimeoutMs)) {
            made(AudioSourceKind::Demo);
            return std::make_unique<DemoMusicSource>();
        }
    }
    made(AudioSourceKind::Output);
    return output;
#else
    if (options.demoFallback) {
        made(AudioSourceKind::Demo);
        return std::make_unique<DemoMusicSource>();
    }
    made(AudioSourceKind::Output);
    return std::make_unique<NoLoopbackSource>();
#endif
}

} // namespace korvelin
