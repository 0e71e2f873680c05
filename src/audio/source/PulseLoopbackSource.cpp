#include "audio/source/PulseLoopbackSource.h"

#include "core/Log.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace korvelin {

namespace {

void logFailure(const char* call, int error) {
    writeLog(QStringLiteral("%1 Fail %2").arg(QLatin1String(call)).arg(unsigned(error), 0, 16));
}

int contextError(pa_context* context) {
    return context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
}

// The mainloop lock, held for a scope on a thread other than the mainloop's own.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* mainloop) : m_mainloop(mainloop) {
        pa_threaded_mainloop_lock(m_mainloop);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_mainloop); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* m_mainloop;
};

} // namespace

PulseLoopbackSource::PulseLoopbackSource() = default;

PulseLoopbackSource::~PulseLoopbackSource() {
    if (!m_mainloop)
        return;
    {
        MainloopLock lock(m_mainloop);
        m_shuttingDown = true;
        freeTimer(m_reconnectTimer);
        freeTimer(m_checkTimer);
        closeStream();
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
    }
    pa_threaded_mainloop_stop(m_mainloop);
    pa_threaded_mainloop_free(m_mainloop);
}

void PulseLoopbackSource::start() {
    if (m_mainloop)
        return;
    m_mainloop = pa_threaded_mainloop_new();
    if (!m_mainloop) {
        logFailure("pa_threaded_mainloop_new", PA_ERR_INTERNAL);
        settle();
        return;
    }
    pa_threaded_mainloop_set_name(m_mainloop, "korvelin-pulse");
    m_api = pa_threaded_mainloop_get_api(m_mainloop);
    {
        MainloopLock lock(m_mainloop);
        connectContext();
    }
    if (pa_threaded_mainloop_start(m_mainloop) < 0) {
        logFailure("pa_threaded_mainloop_start", PA_ERR_INTERNAL);
        settle();
    }
}

bool PulseLoopbackSource::probe(int timeoutMs) {
    std::unique_lock lock(m_queueMutex);
    m_queueChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return m_settled; });
    return m_sinkAvailable.load();
}

QString PulseLoopbackSource::currentSink() const {
    std::lock_guard lock(m_queueMutex);
    return QString::fromStdString(m_sinkNameShared);
}

void PulseLoopbackSource::settle() {
    std::lock_guard lock(m_queueMutex);
    m_settled = true;
    m_queueChanged.notify_all();
}

// --- connection -------------------------------------------------------------------------

void PulseLoopbackSource::connectContext() {
    m_context = pa_context_new(m_api, "Korvelin");
    if (!m_context) {
        logFailure("pa_context_new", PA_ERR_INTERNAL);
        scheduleReconnect();
        return;
    }
    pa_context_set_state_callback(
        m_context,
        [](pa_context* c, void* self) {
            static_cast<PulseLoopbackSource*>(self)->onContextState(c);
        },
        this);
    // Never start a sound server on the user's behalf; wait for theirs to come back instead.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (!m_connectionLost && m_everConnected)
            logFailure("pa_context_connect", contextError(m_context));
        m_connectionLost = true;
        settle();
        scheduleReconnect();
    }
}

void PulseLoopbackSource::onContextState(pa_context* context) {
    if (m_shuttingDown || context != m_context)
        return;
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        if (m_connectionLost && m_everConnected)
            writeLog(QStringLiteral("PulseAudio connection restored"));
        m_connectionLost = false;
        m_everConnected = true;
        m_retryMs = kFirstRetryMs;
        pa_context_set_subscribe_callback(
            context,
            [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
                static_cast<PulseLoopbackSource*>(self)->onSubscription(c, type, index);
            },
            this);
        pa_operation* op = pa_context_subscribe(
            context,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
            nullptr, nullptr);
        if (op)
            pa_operation_unref(op);
        else
            logFailure("pa_context_subscribe", contextError(context));
        checkDefaultSink();
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // A machine without a sound server is not a fault worth a log line at every start;
        // losing the server is, once per loss.
        if (!m_connectionLost && m_everConnected)
            logFailure("pa_context_connect", contextError(context));
        m_connectionLost = true;
        closeStream();
        m_sink.valid = false;
        m_sinkAvailable.store(false);
        settle();
        scheduleReconnect();
        break;
    default:
        break;
    }
}

void PulseLoopbackSource::scheduleReconnect() {
    if (m_shuttingDown || m_reconnectTimer)
        return;
    const int delay = m_retryMs;
    m_retryMs = std::min(m_retryMs * 2, kMaxRetryMs);
    m_reconnectTimer =
        newTimer(delay, [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            auto* source = static_cast<PulseLoopbackSource*>(self);
            source->freeTimer(source->m_reconnectTimer);
            // The failed context is only dropped here, outside its own callbacks.
            if (source->m_context) {
                pa_context_set_state_callback(source->m_context, nullptr, nullptr);
                pa_context_set_subscribe_callback(source->m_context, nullptr, nullptr);
                pa_context_disconnect(source->m_context);
                pa_context_unref(source->m_context);
                source->m_context = nullptr;
            }
            source->connectContext();
        });
}

pa_time_event* PulseLoopbackSource::newTimer(int delayMs, pa_time_event_cb_t callback) {
    struct timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, pa_usec_t(delayMs) * PA_USEC_PER_MSEC);
    return m_api->time_new(m_api, &when, callback, this);
}

void PulseLoopbackSource::freeTimer(pa_time_event*& timer) {
    if (timer)
        m_api->time_free(timer);
    timer = nullptr;
}

// --- default sink tracking --------------------------------------------------------------

void PulseLoopbackSource::onSubscription(pa_context* context, pa_subscription_event_type_t type,
                                         uint32_t index) {
    if (m_shuttingDown || context != m_context)
        return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        requestSinkCheck(); // the default sink may have changed
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (m_sink.valid && index == m_sink.index && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            pa_operation* op = pa_context_get_sink_info_by_index(
                context, index,
                [](pa_context* c, const pa_sink_info* info, int, void* self) {
                    static_cast<PulseLoopbackSource*>(self)->onSinkMute(c, info);
                },
                this);
            if (op)
                pa_operation_unref(op);
        } else if ((m_sink.valid && index == m_sink.index &&
                    kind == PA_SUBSCRIPTION_EVENT_REMOVE) ||
                   (!m_sink.valid && kind == PA_SUBSCRIPTION_EVENT_NEW)) {
            requestSinkCheck();
        }
    }
}

void PulseLoopbackSource::onSinkMute(pa_context* context, const pa_sink_info* info) {
    if (m_shuttingDown || context != m_context || !info || !m_sink.valid ||
        info->index != m_sink.index)
        return;
    m_muted.store(info->mute != 0);
}

void PulseLoopbackSource::requestSinkCheck() {
    const pa_usec_t now = pa_rtclock_now();
    const pa_usec_t earliest = m_lastMove + pa_usec_t(kDebounceMs) * PA_USEC_PER_MSEC;
    int delay = kSettleMs;
    if (m_lastMove != 0 && earliest > now)
        delay = std::max<int>(kSettleMs, int((earliest - now) / PA_USEC_PER_MSEC) + 1);
    scheduleSinkCheck(delay);
}

void PulseLoopbackSource::scheduleSinkCheck(int delayMs) {
    // One pending check covers every notification until it runs: it reads the server's
    // default sink at that moment.
    if (m_shuttingDown || m_checkTimer)
        return;
    m_checkTimer =
        newTimer(delayMs, [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            auto* source = static_cast<PulseLoopbackSource*>(self);
            source->freeTimer(source->m_checkTimer);
            source->checkDefaultSink();
        });
}

void PulseLoopbackSource::checkDefaultSink() {
    if (m_shuttingDown || !m_context || pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return;
    pa_operation* op = pa_context_get_server_info(
        m_context,
        [](pa_context* c, const pa_server_info* info, void* self) {
            static_cast<PulseLoopbackSource*>(self)->onServerInfo(c, info);
        },
        this);
    if (op)
        pa_operation_unref(op);
    else
        logFailure("pa_context_get_server_info", contextError(m_context));
}

void PulseLoopbackSource::onServerInfo(pa_context* context, const pa_server_info* info) {
    if (m_shuttingDown || context != m_context)
        return;
    const std::string name = info && info->default_sink_name ? info->default_sink_name : "";
    if (name.empty()) {
        // No output at all: nothing to capture until a sink appears.
        forgetSink();
        settle();
        return;
    }
    if (m_sink.valid && name == m_sink.name) {
        if (m_active && !m_stream)
            openStream(); // the stream failed earlier; the sink is still there
        settle();
        return;
    }
    pa_operation* op = pa_context_get_sink_info_by_name(
        context, name.c_str(),
        [](pa_context* c, const pa_sink_info* sink, int eol, void* self) {
            if (eol == 0)
                static_cast<PulseLoopbackSource*>(self)->onSinkInfo(c, sink);
            else if (eol < 0)
                static_cast<PulseLoopbackSource*>(self)->onSinkInfo(c, nullptr);
        },
        this);
    if (op)
        pa_operation_unref(op);
    else
        logFailure("pa_context_get_sink_info_by_name", contextError(context));
}

void PulseLoopbackSource::onSinkInfo(pa_context* context, const pa_sink_info* sink) {
    if (m_shuttingDown || context != m_context)
        return;
    if (!sink) {
        // The default sink vanished between the two queries; its removal brings another check.
        logFailure("pa_context_get_sink_info_by_name", contextError(context));
        settle();
        return;
    }
    const bool moved = !m_lastSinkName.empty() && m_lastSinkName != sink->name;
    m_sink.name = sink->name;
    m_sink.monitor = sink->monitor_source_name ? sink->monitor_source_name : "";
    m_sink.index = sink->index;
    m_sink.spec = sink->sample_spec;
    m_sink.map = sink->channel_map;
    m_sink.valid = true;
    m_lastSinkName = m_sink.name;
    m_muted.store(sink->mute != 0);
    {
        std::lock_guard lock(m_queueMutex);
        m_sinkNameShared = m_sink.name;
    }
    m_sinkAvailable.store(true);
    if (m_active)
        openStream();
    else
        closeStream();
    m_lastMove = pa_rtclock_now();
    settle();
    if (moved)
        notifyDeviceChanged(QString::fromStdString(m_sink.name));
}

void PulseLoopbackSource::forgetSink() {
    closeStream();
    m_sink = Sink();
    m_sinkAvailable.store(false);
    m_muted.store(false);
    std::lock_guard lock(m_queueMutex);
    m_sinkNameShared.clear();
}

// --- the record stream ------------------------------------------------------------------

void PulseLoopbackSource::openStream() {
    closeStream();
    if (!m_sink.valid || !m_context)
        return;
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = m_sink.spec.rate;
    spec.channels = m_sink.spec.channels;
    const AudioFormat format{kFormatTagFloat, spec.channels, spec.rate, 32};
    const std::uint32_t blockBytes = format.blockFrames() * format.bytesPerFrame();
    m_partial.bytes.assign(blockBytes, 0);
    m_partial.frames = format.blockFrames();
    m_partial.format = format;
    m_partialBytes = 0;

    const pa_channel_map* map =
        pa_channel_map_compatible(&m_sink.map, &spec) ? &m_sink.map : nullptr;
    m_stream = pa_stream_new(m_context, "Korvelin loopback", &spec, map);
    if (!m_stream) {
        logFailure("pa_stream_new", contextError(m_context));
        return;
    }
    pa_stream_set_state_callback(
        m_stream,
        [](pa_stream* s, void* self) { static_cast<PulseLoopbackSource*>(self)->onStreamState(s); },
        this);
    pa_stream_set_read_callback(
        m_stream,
        [](pa_stream* s, size_t, void* self) {
            static_cast<PulseLoopbackSource*>(self)->onStreamRead(s);
        },
        this);

    pa_buffer_attr attr;
    attr.maxlength = blockBytes * 8;
    attr.fragsize = blockBytes; // 10 ms fragments
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    // Capture of the monitor must not keep an idle sink awake (no blocks, no CPU in silence);
    // a vanished sink ends the stream instead of moving it somewhere the user did not pick.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                         PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(m_stream, m_sink.monitor.c_str(), &attr, flags) < 0) {
        logFailure("pa_stream_connect_record", contextError(m_context));
        closeStream();
    }
}

void PulseLoopbackSource::closeStream() {
    m_partialBytes = 0;
    if (!m_stream)
        return;
    {
        // Blocks of a stream that is gone are stale by definition.
        std::lock_guard lock(m_queueMutex);
        m_queueHead = 0;
        m_queueCount = 0;
    }
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}

void PulseLoopbackSource::onStreamState(pa_stream* stream) {
    if (m_shuttingDown || stream != m_stream)
        return;
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        m_streamFailures = 0;
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
        closeStream();
        if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
            return; // the connection itself went; its handler reconnects
        // Usually the sink went away; look again for the default one, backing off if the
        // stream keeps failing.
        if (m_streamFailures == 0)
            logFailure("pa_stream_connect_record", contextError(m_context));
        const int delay = std::min(kDebounceMs << std::min(m_streamFailures, 3), kMaxRetryMs);
        ++m_streamFailures;
        m_sink.valid = false;
        m_sinkAvailable.store(false);
        scheduleSinkCheck(delay);
        break;
    }
    default:
        break;
    }
}

void PulseLoopbackSource::onStreamRead(pa_stream* stream) {
    if (m_shuttingDown || stream != m_stream)
        return;
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            logFailure("pa_stream_peek", contextError(m_context));
            return;
        }
        if (bytes == 0)
            return; // nothing more buffered
        if (data)
            appendAudio(static_cast<const std::uint8_t*>(data), bytes);
        else
            m_partialBytes = 0; // a hole: what was collected no longer joins up
        pa_stream_drop(stream);
    }
}

void PulseLoopbackSource::appendAudio(const std::uint8_t* data, std::size_t bytes) {
    const std::size_t blockBytes = m_partial.bytes.size();
    if (blockBytes == 0)
        return;
    while (bytes > 0) {
        const std::size_t take = std::min(bytes, blockBytes - m_partialBytes);
        std::memcpy(m_partial.bytes.data() + m_partialBytes, data, take);
        m_partialBytes += take;
        data += take;
        bytes -= take;
        if (m_partialBytes == blockBytes) {
            pushBlock();
            m_partialBytes = 0;
        }
    }
}

void PulseLoopbackSource::pushBlock() {
    std::lock_guard lock(m_queueMutex);
    if (!m_queueActive)
        return;
    if (m_queueCount == kQueueBlocks) {
        // The reader fell behind: the oldest block is stale, drop it.
        m_queueHead = (m_queueHead + 1) % kQueueBlocks;
        --m_queueCount;
    }
    CaptureBlock& slot = m_queue[(m_queueHead + m_queueCount) % kQueueBlocks];
    slot.bytes.assign(m_partial.bytes.begin(), m_partial.bytes.end());
    slot.frames = m_partial.frames;
    slot.format = m_partial.format;
    ++m_queueCount;
    m_queueChanged.notify_all();
}

// --- reader side ------------------------------------------------------------------------

void PulseLoopbackSource::setActive(bool active) {
    {
        std::lock_guard lock(m_queueMutex);
        m_queueActive = active;
        m_queueHead = 0;
        m_queueCount = 0;
        m_interrupted = false;
    }
    if (!m_mainloop)
        return;
    MainloopLock lock(m_mainloop);
    if (active == m_active)
        return;
    m_active = active;
    if (active)
        openStream();
    else
        closeStream();
}

LoopbackSource::ReadStatus PulseLoopbackSource::read(CaptureBlock& block, int timeoutMs) {
    std::unique_lock lock(m_queueMutex);
    const bool ready = m_queueChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return m_interrupted || m_queueCount > 0;
    });
    if (m_interrupted) {
        m_interrupted = false;
        return ReadStatus::Interrupted;
    }
    if (!ready)
        return m_sinkAvailable.load() ? ReadStatus::Timeout : ReadStatus::Unavailable;
    CaptureBlock& slot = m_queue[m_queueHead];
    // Swap buffers instead of copying; the slot keeps the reader's old capacity.
    block.bytes.swap(slot.bytes);
    block.frames = slot.frames;
    block.format = slot.format;
    m_queueHead = (m_queueHead + 1) % kQueueBlocks;
    --m_queueCount;
    return ReadStatus::Block;
}

void PulseLoopbackSource::interrupt() {
    std::lock_guard lock(m_queueMutex);
    m_interrupted = true;
    m_queueChanged.notify_all();
}

} // namespace korvelin
