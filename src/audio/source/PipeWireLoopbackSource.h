#pragma once
// Loopback of the default output straight from PipeWire: a capture stream on the default
// sink's monitor (stream.capture.sink), 32-bit float stereo at the graph's rate, cut into
// 10 ms blocks.
//
// Everything that talks to the daemon runs on the thread of a pw_thread_loop: the registry
// (sinks, players and their links), the default.audio.sink metadata, opening and closing the
// stream, the reconnect after the daemon went away. The stream's process callback runs on
// PipeWire's real-time data thread; it only hands finished blocks to a BlockHandoff, which
// wakes the capture thread in read() once per callback.
// As with the PulseAudio source, the stream exists only while the source is active and a
// running player is linked into the sink, so an idle Korvelin lets the sink suspend.

#include "audio/source/LoopbackSource.h"

#include <atomic>
#include <memory>
#include <thread>

namespace korvelin {

class PipeWireLoopbackSource final : public LoopbackSource {
public:
    PipeWireLoopbackSource();
    ~PipeWireLoopbackSource() override;

    void start() override;
    bool probe(int timeoutMs) override;
    bool isOpen() const override;
    void setActive(bool active) override;
    ReadStatus read(CaptureBlock& block, int timeoutMs) override;
    void interrupt() override;
    bool muted() const override;

    // A PipeWire daemon answers on the user's native socket (PIPEWIRE_REMOTE, in
    // PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR).
    static bool daemonAnswers();

    // Name of the sink whose monitor is captured (empty while there is none).
    QString currentSink() const;
    // A capture stream exists now (active and something plays into the sink).
    bool listening() const;
    // Blocks dropped unread because the reader fell behind (diagnostics and tests).
    std::uint64_t droppedBlocks() const;
    // The thread that ran the latest process callback, PipeWire's data thread.
    std::thread::id readCallbackThread() const;
    // Process callbacks on the data thread and reader wake-ups with blocks, since start.
    std::uint64_t processWakeups() const;
    std::uint64_t readerWakeups() const;

    // Blocks kept for a slow reader; older ones are dropped so the keys never lag the sound.
    static constexpr int kQueueBlocks = 12;
    // Default-sink changes are merged as in the PulseAudio source.
    static constexpr int kSettleMs = 100;
    static constexpr int kDebounceMs = 500;
    // Reconnect after the daemon went away: quick at first (a restart takes a moment), then
    // backing off up to the maximum so that a missing daemon costs next to nothing.
    static constexpr int kQuickRetryMs = 100;
    static constexpr int kQuickRetries = 20;
    static constexpr int kMaxRetryMs = 2000;
    // The node latency asked for, in 10 ms blocks: as long as the PulseAudio source's
    // fragments, since the keyboard takes a frame at most every 30 ms or so. PipeWire rounds
    // it down to 1024 frames at 48 kHz (two blocks a cycle) and runs the whole graph at the
    // smallest latency any node asks for: a shorter one would wake the sink, the players and
    // PipeWire itself more often for keys that cannot show it. A player that asks for less
    // sets the pace, and a sound's first block goes with the cycle that brings it.
    static constexpr int kLatencyBlocks = 3;
    // After this long of digital silence the reader is woken only once per this many
    // blocks; the first sound wakes it at once again.
    static constexpr int kQuietAfterMs = 2000;
    static constexpr int kQuietBatchBlocks = 10;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace korvelin
