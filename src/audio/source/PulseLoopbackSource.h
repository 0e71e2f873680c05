#pragma once
// Loopback of the default output through libpulse (also PipeWire's PulseAudio server): the
// monitor of the default sink, recorded as 32-bit float at the sink's rate and channel count
// and cut into 10 ms blocks.
//
// Everything that talks to the server runs on the libpulse thread-mainloop thread: the
// connection, the default-sink subscription, reopening on a new sink, the reconnect after
// the server went away. The capture thread only takes finished blocks from a short queue.
// The record stream exists only while the source is active, so an idle Korvelin neither
// wakes the sound server nor holds the sink at a short latency.

#include "audio/source/LoopbackSource.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <string>

namespace korvelin {

class PulseLoopbackSource final : public LoopbackSource {
public:
    PulseLoopbackSource();
    ~PulseLoopbackSource() override;

    void start() override;
    bool probe(int timeoutMs) override;
    bool isOpen() const override { return m_sinkAvailable.load(); }
    void setActive(bool active) override;
    ReadStatus read(CaptureBlock& block, int timeoutMs) override;
    void interrupt() override;
    bool muted() const override { return m_muted.load(); }

    // Name of the sink whose monitor is captured (empty while there is none).
    QString currentSink() const;

    // Blocks kept for a slow reader; older ones are dropped so the keys never lag the sound.
    static constexpr int kQueueBlocks = 3;
    // Default-sink notifications are merged: the first move waits this long for the change
    // to settle, and moves are at least the debounce apart.
    static constexpr int kSettleMs = 100;
    static constexpr int kDebounceMs = 500;
    // Reconnect back-off after the server went away, doubling up to the maximum.
    static constexpr int kFirstRetryMs = 250;
    static constexpr int kMaxRetryMs = 4000;

private:
    // The sink whose monitor is captured.
    struct Sink {
        std::string name;
        std::string monitor;
        uint32_t index = PA_INVALID_INDEX;
        pa_sample_spec spec{};
        pa_channel_map map{};
        bool valid = false;
    };

    // All of these run on the mainloop thread (or with its lock held).
    void connectContext();
    void onContextState(pa_context* context);
    void scheduleReconnect();
    void scheduleSinkCheck(int delayMs);
    void requestSinkCheck();
    void checkDefaultSink();
    void onServerInfo(pa_context* context, const pa_server_info* info);
    void onSinkInfo(pa_context* context, const pa_sink_info* info);
    void onSinkMute(pa_context* context, const pa_sink_info* info);
    void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index);
    void forgetSink();
    void openStream();
    void closeStream();
    void onStreamState(pa_stream* stream);
    void onStreamRead(pa_stream* stream);
    void appendAudio(const std::uint8_t* data, std::size_t bytes);
    void pushBlock();
    void settle();
    pa_time_event* newTimer(int delayMs, pa_time_event_cb_t callback);
    void freeTimer(pa_time_event*& timer);

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_mainloop_api* m_api = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr; // exists only while active
    pa_time_event* m_reconnectTimer = nullptr;
    pa_time_event* m_checkTimer = nullptr;
    bool m_shuttingDown = false;
    bool m_active = false; // mirrors setActive for the mainloop side
    int m_retryMs = kFirstRetryMs;
    bool m_connectionLost = false;
    bool m_everConnected = false;
    int m_streamFailures = 0;
    pa_usec_t m_lastMove = 0;
    Sink m_sink;
    std::string m_lastSinkName; // survives a lost connection, to tell a move from a reconnect
    CaptureBlock m_partial;     // block being filled from the stream
    std::size_t m_partialBytes = 0;

    std::atomic<bool> m_sinkAvailable{false};
    std::atomic<bool> m_muted{false};

    // Shared with the reader.
    mutable std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::array<CaptureBlock, kQueueBlocks> m_queue;
    int m_queueHead = 0;
    int m_queueCount = 0;
    bool m_queueActive = false;
    bool m_interrupted = false;
    bool m_settled = false;
    std::string m_sinkNameShared;
};

} // namespace korvelin
