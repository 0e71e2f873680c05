#pragma once
// Loopback of the default output through libpulse (also PipeWire's PulseAudio server): the
// monitor of the default sink, recorded as 32-bit float at the sink's rate and channel count
// and cut into 10 ms blocks.
//
// Everything that talks to the server runs on the libpulse thread-mainloop thread: the
// connection, the default-sink subscription, reopening on a new sink, the reconnect after
// the server went away. Its read callback only hands finished blocks to a BlockHandoff, whose
// slots are made when the stream opens, and wakes the reader once per callback; the capture
// thread takes them from there with read(). A write to a stalled keyboard therefore never
// holds up the server's thread.
// The record stream exists only while the source is active and something plays into the
// sink (an uncorked sink input), so an idle Korvelin neither wakes the sound server nor keeps
// the sink from suspending: PipeWire ignores the "do not inhibit auto-suspend" flag of a
// monitor stream, the only sure way is to have none. The server's sink-input events open and
// close it; nothing polls.

#include "audio/source/BlockCutter.h"
#include "audio/source/BlockHandoff.h"
#include "audio/source/LoopbackSource.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <string>
#include <thread>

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
    // A record stream of the monitor exists now (active and something plays into the sink).
    bool listening() const { return m_listening.load(); }
    // Blocks dropped unread: the reader fell behind, or a quiet fragment was longer than the
    // ring (diagnostics and tests).
    std::uint64_t droppedBlocks() const { return m_handoff.dropped(); }
    // The thread that ran the latest read callback, libpulse's own (diagnostics and tests).
    std::thread::id readCallbackThread() const { return m_readCallbackThread.load(); }

    // Blocks kept for a slow reader (two fragments); older ones are dropped so the keys never
    // lag the sound. The ring holds this many preallocated buffers.
    static constexpr int kQueueBlocks = 6;
    // Default-sink notifications are merged: the first move waits this long for the change
    // to settle, and moves are at least the debounce apart.
    static constexpr int kSettleMs = 100;
    static constexpr int kDebounceMs = 500;
    // Reconnect back-off after the server went away, doubling up to the maximum; only where
    // the server's socket cannot be watched (a TCP server). A watched socket reconnects when
    // it is created again, retrying every 100 ms for at most two seconds while the server
    // starts up; nothing runs while the server is away.
    static constexpr int kFirstRetryMs = 250;
    static constexpr int kMaxRetryMs = 4000;
    static constexpr int kQuickRetryMs = 100;
    static constexpr int kQuickRetries = 20; // a server may take a second or two to answer
    // Fragment of the monitor stream, in 10 ms blocks: the keyboard takes a frame at most
    // every 30 ms or so, so one wake-up per 30 ms is all a frame can use.
    static constexpr int kFragmentBlocks = 3;
    // After this long of digital silence (a player streaming zeros) the fragments grow to
    // kQuietFragmentBlocks, and shrink back with the first sound: only that first sound
    // comes up to 100 ms late, while the silence costs a tenth of the wake-ups.
    static constexpr int kQuietAfterMs = 2000;
    static constexpr int kQuietFragmentBlocks = 10;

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
    static void onReconnectTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                 void* self);
    void scheduleSinkCheck(int delayMs);
    void requestSinkCheck();
    void checkDefaultSink();
    void onServerInfo(pa_context* context, const pa_server_info* info);
    void onSinkInfo(pa_context* context, const pa_sink_info* info);
    void onSinkMute(pa_context* context, const pa_sink_info* info);
    void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index);
    void forgetSink();
    void querySinkInputs();
    void onSinkInput(pa_context* context, const pa_sink_input_info* info, int eol);
    // Opens or closes the record stream after the active, sink or playing state changed.
    void updateStream();
    bool watchServerSocket();
    void unwatchServerSocket();
    void onSocketWatch();
    void openStream();
    void closeStream();
    void setFragmentBlocks(int blocks);
    pa_buffer_attr bufferAttr(int fragmentBlocks) const;
    void onStreamState(pa_stream* stream);
    void onStreamRead(pa_stream* stream, std::size_t readable);
    bool appendAudio(const std::uint8_t* data, std::size_t bytes);
    // A block from the cutter: follows the silence, then pushes it to the hand-off (published
    // at the callback's end, so its blocks come to the reader as one batch); false while
    // inactive.
    bool takeBlock(const std::uint8_t* block, std::size_t bytes, bool silent);
    void settle();
    pa_time_event* newTimer(int delayMs, pa_time_event_cb_t callback);
    void freeTimer(pa_time_event*& timer);

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_mainloop_api* m_api = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr; // exists only while active
    pa_time_event* m_reconnectTimer = nullptr;
    pa_time_event* m_checkTimer = nullptr;
    // inotify on the server socket's folder while the server is away.
    int m_inotify = -1;
    int m_dirWatch = -1;
    int m_parentWatch = -1;
    pa_io_event* m_inotifyEvent = nullptr;
    std::string m_socketPath; // empty: not a local socket, back-off instead
    int m_quickRetries = 0;
    // Uncorked sink inputs on the captured sink, counted by the latest query.
    bool m_playing = false;
    bool m_inputQueryPending = false;
    bool m_inputQueryAgain = false;
    int m_inputsPlaying = 0;
    bool m_shuttingDown = false;
    bool m_active = false; // mirrors setActive for the mainloop side
    int m_retryMs = kFirstRetryMs;
    bool m_connectionLost = false;
    bool m_everConnected = false;
    int m_streamFailures = 0;
    pa_usec_t m_lastMove = 0;
    Sink m_sink;
    std::string m_lastSinkName; // survives a lost connection, to tell a move from a reconnect
    BlockCutter m_cutter;       // cuts the stream into blocks
    AudioFormat m_format;       // of the stream's blocks
    int m_silentBlocks = 0;     // all-zero blocks in a row
    bool m_quiet = false;       // the stream runs with the quiet fragments

    std::atomic<bool> m_sinkAvailable{false};
    std::atomic<bool> m_muted{false};
    std::atomic<bool> m_listening{false};
    std::atomic<std::thread::id> m_readCallbackThread{};

    // From the mainloop to the capture thread, without a lock on the mainloop's side.
    BlockHandoff m_handoff{kQueueBlocks};

    // The sink's name and the first settle, for the owner's thread; never held per block.
    mutable std::mutex m_stateMutex;
    std::condition_variable m_settledChanged;
    bool m_settled = false;
    std::string m_sinkNameShared;
};

} // namespace korvelin
