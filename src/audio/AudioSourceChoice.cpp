#include "audio/AudioSourceChoice.h"

#include "audio/source/DemoMusicSource.h"
#include "audio/source/LoopbackSource.h"
#if KORVELIN_WITH_PIPEWIRE
#include "audio/source/PipeWireLoopbackSource.h"
#endif
#if KORVELIN_WITH_PULSE
#include "audio/source/PulseLoopbackSource.h"
#endif
#include "audio/source/WavFile.h"
#include "audio/source/WavFileSource.h"
#include "core/Log.h"

#if !KORVELIN_WITH_PULSE && !KORVELIN_WITH_PIPEWIRE
#include <chrono>
#include <condition_variable>
#include <mutex>
#endif

namespace korvelin {

namespace {
// As long as the capture object's own start-up probe waits for the sound server.
constexpr int kDemoProbeTimeoutMs = 2000;

#if !KORVELIN_WITH_PULSE && !KORVELIN_WITH_PIPEWIRE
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

bool parseSoundServer(const QString& text, SoundServer* server) {
    if (text == QLatin1String("auto"))
        *server = SoundServer::Auto;
    else if (text == QLatin1String("pulse"))
        *server = SoundServer::Pulse;
    else if (text == QLatin1String("pipewire"))
        *server = SoundServer::PipeWire;
    else
        return false;
    return true;
}

QString soundServerName(SoundServer server) {
    return server == SoundServer::PipeWire ? QStringLiteral("PipeWire")
                                           : QStringLiteral("PulseAudio");
}

namespace {
// The server asked for, where this build has it; Auto resolved by asking PipeWire's socket.
SoundServer resolveSoundServer(SoundServer wanted) {
    constexpr bool hasPulse = KORVELIN_WITH_PULSE;
    constexpr bool hasPipeWire = KORVELIN_WITH_PIPEWIRE;
    if (!hasPipeWire)
        return SoundServer::Pulse;
    if (!hasPulse)
        return SoundServer::PipeWire;
    if (wanted != SoundServer::Auto)
        return wanted;
#if KORVELIN_WITH_PIPEWIRE
    // A PipeWire without its native socket (or a PulseAudio system) goes through libpulse.
    if (PipeWireLoopbackSource::daemonAnswers())
        return SoundServer::PipeWire;
#endif
    return SoundServer::Pulse;
}

std::unique_ptr<LoopbackSource> makeOutputSource(SoundServer server) {
#if KORVELIN_WITH_PIPEWIRE
    if (server == SoundServer::PipeWire)
        return std::make_unique<PipeWireLoopbackSource>();
#endif
#if KORVELIN_WITH_PULSE
    if (server == SoundServer::Pulse)
        return std::make_unique<PulseLoopbackSource>();
#endif
#if !KORVELIN_WITH_PULSE && !KORVELIN_WITH_PIPEWIRE
    (void)server;
    return std::make_unique<NoLoopbackSource>();
#else
    return nullptr;
#endif
}
} // namespace

std::unique_ptr<LoopbackSource> makeLoopbackSource(const AudioSourceOptions& options,
                                                   AudioSourceKind* kind, SoundServer* server) {
    const auto made = [kind](AudioSourceKind what) {
        if (kind)
            *kind = what;
    };
    if (!options.file.isEmpty()) {
        made(AudioSourceKind::File);
        return std::make_unique<WavFileSource>(options.file);
    }
    const SoundServer used = resolveSoundServer(options.soundServer);
    if (server)
        *server = used;
    auto output = makeOutputSource(used);
    if (options.demoFallback) {
        // Ask the sound server now; the capture object's own start and probe then find the
        // answer already there.
        output->start();
        if (!output->probe(kDemoProbeTimeoutMs)) {
            made(AudioSourceKind::Demo);
            return std::make_unique<DemoMusicSource>();
        }
    }
    writeLog(QStringLiteral("Sound server: %1").arg(soundServerName(used)));
    made(AudioSourceKind::Output);
    return output;
}

} // namespace korvelin
