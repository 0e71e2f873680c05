/*
 * Records the monitor of the server's default sink through libpulse's asynchronous API. Control
 * runs as a chain of callbacks on the mainloop's thread: a ready context subscribes to events and
 * asks for the default sink, the sink's answer leads to a query of the sink inputs, and their
 * count decides whether a record stream exists. Audio goes from the stream's read callback through
 * the block cutter into the hand-off, which read() empties on its caller's thread. Values that
 * other threads need are atomics or guarded by m_stateMutex; setActive() and the destructor take
 * the mainloop lock instead. Timers and an inotify watch on the server's socket drive recovery.
 */
#include "audio/source/PulseLoopbackSource.h"

#include "core/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelin {

namespace {

// The error is written in hexadecimal: 15 appears as "f".
void logFailure(const char* call, int error) {
    writeLog(QStringLiteral("%1 Fail %2").arg(QLatin1String(call)).arg(unsigned(error), 0, 16));
}

// Call it straight after the failing call, since the context keeps just its latest error.
int contextError(pa_context* context) {
    return context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
}

// The mainloop lock, held for a scope on a thread other than the mainloop's own.
class MainloopLock {
public:
    // The mainloop's thread gives this lock up while it polls, so taking it waits for a running
    // callback to finish and keeps others from starting until the scope ends.
    explicit MainloopLock(pa_threaded_mainloop* mainloop) : m_mainloop(mainloop) {
        pa_threaded_mainloop_lock(m_mainloop);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_mainloop); }
    // A copy would unlock the same mainloop a second time.
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* m_mainloop;
};

// The local socket libpulse connects to when no server is named elsewhere: PULSE_SERVER when
// it is one unix socket, else the per-user runtime folder's "native". Empty when the server
// is not a local socket (then there is nothing to watch).
std::string serverSocketPath() {
    // A PULSE_SERVER that is set decides alone: if it is no usable path the result is empty,
    // without falling through to the runtime folders below.
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
        std::string path = server;
        // "unix:/tmp/native" becomes "/tmp/native"; a plain path is taken as it is.
        if (path.rfind("unix:", 0) == 0)
            path.erase(0, 5);
        // A host name does not begin with a slash, and a space means a list of servers. The empty
        // result makes watchServerSocket() return false, so reconnects go by timer.
        if (path.empty() || path.front() != '/' || path.find(' ') != std::string::npos)
            return {};
        return path;
    }
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime)
        return std::string(runtime) + "/native";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/pulse/native";
    return {};
}

// "/run/pulse/native" gives "/run/pulse". For "/native" the slash is at position 0 and the cut
// would be empty, hence the explicit root.
std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Tells that something has this path, not that a server is listening there.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

PulseLoopbackSource::PulseLoopbackSource() = default;

PulseLoopbackSource::~PulseLoopbackSource() {
    // Without a mainloop nothing below was ever created.
    if (!m_mainloop)
        return;
    {
        // The lock covers the teardown but has to be released before the mainloop is stopped:
        // stopping joins its thread, which needs the lock to finish.
        MainloopLock lock(m_mainloop);
        // The callbacks test this flag first, so one that still runs during teardown leaves the
        // timers and the stream alone.
        m_shuttingDown = true;
        freeTimer(m_reconnectTimer);
        freeTimer(m_checkTimer);
        unwatchServerSocket();
        // The event goes before its descriptor, or the mainloop would be left polling a closed
        // one.
        if (m_inotifyEvent)
            m_api->io_free(m_inotifyEvent);
        m_inotifyEvent = nullptr;
        if (m_inotify >= 0)
            ::close(m_inotify);
        m_inotify = -1;
        // The stream lives on the context and is therefore let go first.
        closeStream();
        if (m_context) {
            // Disconnecting is itself a state change; with the callback still set, it would come
            // back into onContextState().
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
    // A second call changes nothing once a mainloop exists.
    if (m_mainloop)
        return;
    m_mainloop = pa_threaded_mainloop_new();
    if (!m_mainloop) {
        logFailure("pa_threaded_mainloop_new", PA_ERR_INTERNAL);
        // Nothing will ever answer now, so probe() is released rather than left to run out its
        // timeout.
        settle();
        return;
    }
    pa_threaded_mainloop_set_name(m_mainloop, "korvelin-pulse");
    m_api = pa_threaded_mainloop_get_api(m_mainloop);
    m_socketPath = serverSocketPath();
    // One quick retry is granted for the first attempt; after it a watched socket has to bring the
    // next one.
    m_quickRetries = 1;
    {
        // The context is set up before the thread exists, so the server's replies are handled once
        // the thread starts below.
        MainloopLock lock(m_mainloop);
        connectContext();
    }
    if (pa_threaded_mainloop_start(m_mainloop) < 0) {
        logFailure("pa_threaded_mainloop_start", PA_ERR_INTERNAL);
        settle();
    }
}

// Waits for the first outcome of the search for a default sink, whether good or bad. Nothing here
// resets m_settled, so later calls return at once with the flag's present value; on a timeout the
// flag is returned just the same.
bool PulseLoopbackSource::probe(int timeoutMs) {
    std::unique_lock lock(m_stateMutex);
    m_settledChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_settled; });
    return m_sinkAvailable.load();
}

// Reads a copy of the name kept for other threads, so the caller need not take the mainloop lock
// and wait for a callback.
QString PulseLoopbackSource::currentSink() const {
    std::lock_guard lock(m_stateMutex);
    return QString::fromStdString(m_sinkNameShared);
}

// Called on each path that ends a search, including failures. The flag is set under the mutex so
// that a waiter between its test and its sleep cannot miss the wake-up. Repeated calls do no harm.
void PulseLoopbackSource::settle() {
    std::lock_guard lock(m_stateMutex);
    m_settled = true;
    m_settledChanged.notify_all();
}

// --- connection -------------------------------------------------------------------------

void PulseLoopbackSource::connectContext() {
    m_inputQueryPending = false; // the old context's query went with it
    m_inputQueryAgain = false;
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
        // Logged once per loss: m_connectionLost, set just below, silences further failures until
        // a ready connection clears it.
        if (!m_connectionLost && m_everConnected)
            logFailure("pa_context_connect", contextError(m_context));
        m_connectionLost = true;
        settle();
        // If a timer is already pending, this adds no second one.
        scheduleReconnect();
    }
}

// The comparison with m_context turns away calls from a context that has been replaced since.
void PulseLoopbackSource::onContextState(pa_context* context) {
    if (m_shuttingDown || context != m_context)
        return;
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        if (m_connectionLost && m_everConnected)
            writeLog(QStringLiteral("PulseAudio connection restored"));
        m_connectionLost = false;
        m_everConnected = true;
        // The next loss starts its back-off from the shortest delay again.
        m_retryMs = kFirstRetryMs;
        m_quickRetries = 1; // after a loss, one early look before waiting for the socket
        unwatchServerSocket();
        pa_context_set_subscribe_callback(
            context,
            [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
                static_cast<PulseLoopbackSource*>(self)->onSubscription(c, type, index);
            },
            this);
        // Subscribing comes before the first query, so a change made while that query is under way
        // still brings an event.
        pa_operation* op = pa_context_subscribe(
            context,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                   PA_SUBSCRIPTION_MASK_SINK_INPUT),
            nullptr, nullptr);
        // This drops our reference only; the request itself carries on.
        if (op)
            pa_operation_unref(op);
        else
            logFailure("pa_context_subscribe", contextError(context));
        // Events report changes from here on, so the present default sink has to be asked for.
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
        m_playing = false;
        // A new server may give a sink of the same name another index. Marking it invalid makes
        // onServerInfo() fetch the details again instead of trusting the name.
        m_sink.valid = false;
        m_sinkAvailable.store(false);
        settle();
        // The failed context stays in m_context until the timer runs, because this is still its
        // own callback.
        scheduleReconnect();
        break;
    default:
        break;
    }
}

// Picks between two ways back, with at most one timer pending. With a watched socket there are a
// few quick tries and then silence until the socket appears; without one, timed attempts go on
// with growing delays.
void PulseLoopbackSource::scheduleReconnect() {
    if (m_shuttingDown || m_reconnectTimer)
        return;
    int delay = 0;
    // The call also sets up or renews the watch, so it is needed even when no timer follows.
    if (watchServerSocket()) {
        // The server's socket being created again brings the next attempt; until then
        // nothing runs. A few quick tries cover a server caught while it starts.
        if (m_quickRetries <= 0)
            return;
        --m_quickRetries;
        delay = kQuickRetryMs;
    } else {
        // A first delay d gives waits of d, 2d, 4d and so on, up to kMaxRetryMs.
        delay = m_retryMs;
        m_retryMs = std::min(m_retryMs * 2, kMaxRetryMs);
    }
    m_reconnectTimer = newTimer(delay, &PulseLoopbackSource::onReconnectTimer);
}

void PulseLoopbackSource::onReconnectTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                           void* self) {
    auto* source = static_cast<PulseLoopbackSource*>(self);
    // A fired timer stays allocated until it is freed. Clearing the field also lets
    // scheduleReconnect() arm the next one if this attempt fails.
    source->freeTimer(source->m_reconnectTimer);
    // The failed context is only dropped here, outside its own callbacks.
    if (source->m_context) {
        // The context still equals m_context here, so its disconnect would pass the check in
        // onContextState() and schedule another attempt.
        pa_context_set_state_callback(source->m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(source->m_context, nullptr, nullptr);
        pa_context_disconnect(source->m_context);
        pa_context_unref(source->m_context);
        source->m_context = nullptr;
    }
    source->connectContext();
}

// Makes sure the socket's return will be noticed, by watching its folder or, while that is
// missing, the folder above. False tells the caller to fall back on timed retries.
bool PulseLoopbackSource::watchServerSocket() {
    if (m_socketPath.empty())
        return false;
    if (m_inotify < 0) {
        // Non-blocking, because onSocketWatch() reads until the queue is empty and would otherwise
        // hang the mainloop there.
        m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_inotify < 0)
            return false;
        m_inotifyEvent = m_api->io_new(
            m_api, m_inotify, PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
                static_cast<PulseLoopbackSource*>(self)->onSocketWatch();
            },
            this);
    }
    const std::string folder = parentFolder(m_socketPath);
    // The folder is watched rather than the socket, which may not exist yet. Both events are
    // needed: a socket can be created in place or renamed into it.
    if (m_dirWatch < 0)
        m_dirWatch = inotify_add_watch(m_inotify, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    if (m_dirWatch >= 0) {
        // Once the folder is watched, events from its parent would be needless wake-ups.
        if (m_parentWatch >= 0)
            inotify_rm_watch(m_inotify, m_parentWatch);
        m_parentWatch = -1;
        return true;
    }
    // The folder itself is gone (a runtime folder removed with the server): wait for it.
    if (m_parentWatch < 0)
        m_parentWatch =
            inotify_add_watch(m_inotify, parentFolder(folder).c_str(), IN_CREATE | IN_MOVED_TO);
    return m_parentWatch >= 0;
}

// Drops the watches but keeps the inotify descriptor and its mainloop event for the next loss.
// Removal queues IN_IGNORED records, which no longer match once the ids are -1.
void PulseLoopbackSource::unwatchServerSocket() {
    if (m_inotify < 0)
        return;
    if (m_dirWatch >= 0)
        inotify_rm_watch(m_inotify, m_dirWatch);
    if (m_parentWatch >= 0)
        inotify_rm_watch(m_inotify, m_parentWatch);
    m_dirWatch = m_parentWatch = -1;
}

void PulseLoopbackSource::onSocketWatch() {
    // The records are read in place through an inotify_event pointer, so the buffer needs that
    // type's alignment.
    alignas(inotify_event) char buffer[4096];
    // Events carry the bare file name: for "/run/pulse/native" this is "native".
    const std::string name = m_socketPath.substr(m_socketPath.find_last_of('/') + 1);
    bool socketCreated = false;
    bool folderEvent = false;
    for (;;) {
        const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
        // The usual way out: a drained non-blocking descriptor returns -1.
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The kernel has dropped this watch, so its id is forgotten and watchServerSocket()
            // can add a new one.
            if (event->mask & IN_IGNORED) {
                if (event->wd == m_dirWatch)
                    m_dirWatch = -1; // the folder went
                if (event->wd == m_parentWatch)
                    m_parentWatch = -1;
            } else if (event->wd == m_dirWatch && event->len > 0 && name == event->name) {
                socketCreated = true;
            } else if (event->wd == m_parentWatch) {
                folderEvent = true;
            }
            // Records vary in length: a fixed header, then `len` bytes of padded name.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    // Tested after the queue is drained, since unread events would keep the descriptor readable
    // and wake the mainloop again and again.
    if (m_shuttingDown || (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY))
        return;
    // Moves the watch down to the folder once it exists, or up to its parent once it has gone.
    if (folderEvent || m_dirWatch < 0)
        watchServerSocket();
    // Folder and socket may both appear before the folder is watched, and then no event names the
    // socket. Looking for the file after the watch is in place covers that case.
    if (!socketCreated && !(folderEvent && exists(m_socketPath)))
        return;
    // A new socket may not accept connections yet, so the full set of quick tries is granted.
    m_quickRetries = kQuickRetries;
    if (m_reconnectTimer)
        return; // an attempt is due anyway
    if (m_context) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED &&
            state != PA_CONTEXT_UNCONNECTED)
            return; // still trying the previous attempt; its failure retries
    }
    // The attempt armed below counts as one of the quick tries.
    --m_quickRetries;
    m_reconnectTimer = newTimer(0, &PulseLoopbackSource::onReconnectTimer);
}

// libpulse wants a point in time, not a delay, so the delay is added to the current time: 100 ms
// becomes now plus 100,000 microseconds. The caller owns the timer and ends it with freeTimer().
pa_time_event* PulseLoopbackSource::newTimer(int delayMs, pa_time_event_cb_t callback) {
    struct timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, pa_usec_t(delayMs) * PA_USEC_PER_MSEC);
    return m_api->time_new(m_api, &when, callback, this);
}

// Takes the field by reference and nulls it, because a null field is how the schedule functions
// know that nothing is pending.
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
    // One value carries both what changed and how; the masks separate the two.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        requestSinkCheck(); // the default sink may have changed
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        querySinkInputs(); // a player started, stopped, paused or moved
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        // A change of the captured sink may be a mute, so its details are read again. Changes of
        // other sinks are ignored.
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

// The end of the answer arrives as a call with null info. The index is compared again because
// another sink may have been adopted while the query was under way.
void PulseLoopbackSource::onSinkMute(pa_context* context, const pa_sink_info* info) {
    if (m_shuttingDown || context != m_context || !info || !m_sink.valid ||
        info->index != m_sink.index)
        return;
    m_muted.store(info->mute != 0);
}

// Gives a burst of events time to settle and keeps moves kDebounceMs apart. With kSettleMs at 100
// and kDebounceMs at 500, an event 200 ms after a move waits 301 ms; one 450 ms after it would
// need 51 and waits 100.
void PulseLoopbackSource::requestSinkCheck() {
    const pa_usec_t now = pa_rtclock_now();
    const pa_usec_t earliest = m_lastMove + pa_usec_t(kDebounceMs) * PA_USEC_PER_MSEC;
    int delay = kSettleMs;
    // Zero means no sink has been adopted yet. `earliest > now` must hold before the subtraction,
    // which is unsigned and would wrap.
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
            // Cleared before the check, so that a later event can arm a new timer.
            source->freeTimer(source->m_checkTimer);
            source->checkDefaultSink();
        });
}

// First step of the chain; the answer comes in onServerInfo(). Without a ready connection it does
// nothing, as becoming ready starts a check anyway.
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
    // A null answer and a server without a default sink both end up as an empty name.
    const std::string name = info && info->default_sink_name ? info->default_sink_name : "";
    if (name.empty()) {
        // No output at all: nothing to capture until a sink appears.
        forgetSink();
        settle();
        return;
    }
    if (m_sink.valid && name == m_sink.name) {
        updateStream(); // the stream may have failed earlier; the sink is still there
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

// Adopts the sink. Its strings are copied because libpulse's structures last no longer than the
// callback.
void PulseLoopbackSource::onSinkInfo(pa_context* context, const pa_sink_info* sink) {
    if (m_shuttingDown || context != m_context)
        return;
    if (!sink) {
        // The default sink vanished between the two queries; its removal brings another check.
        logFailure("pa_context_get_sink_info_by_name", contextError(context));
        settle();
        return;
    }
    // m_lastSinkName outlives forgetSink() and lost connections, so a sink returning under its old
    // name is no move. Neither is the first sink found, when the name is still empty.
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
        std::lock_guard lock(m_stateMutex);
        m_sinkNameShared = m_sink.name;
    }
    m_sinkAvailable.store(true);
    // What plays into the new sink decides whether its monitor is recorded.
    closeStream();
    m_playing = false;
    // If a query is still counting for the old sink, this marks it for a repeat and its mixed
    // count is thrown away.
    querySinkInputs();
    m_lastMove = pa_rtclock_now();
    settle();
    // Told last, when the new sink's state is in place, and on the mainloop's thread.
    if (moved)
        notifyDeviceChanged(QString::fromStdString(m_sink.name));
}

// m_lastSinkName is left alone on purpose: a different sink that turns up later still counts as a
// move.
void PulseLoopbackSource::forgetSink() {
    closeStream();
    m_playing = false;
    m_sink = Sink();
    m_sinkAvailable.store(false);
    m_muted.store(false);
    std::lock_guard lock(m_stateMutex);
    m_sinkNameShared.clear();
}

// --- what plays ------------------------------------------------------------------------

void PulseLoopbackSource::querySinkInputs() {
    if (m_shuttingDown || !m_context || pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return;
    if (m_inputQueryPending) {
        m_inputQueryAgain = true; // the answer under way may predate this event
        return;
    }
    // The count starts afresh for each list; the guard above keeps two lists from adding to it at
    // once.
    m_inputsPlaying = 0;
    pa_operation* op = pa_context_get_sink_input_info_list(
        m_context,
        [](pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
            static_cast<PulseLoopbackSource*>(self)->onSinkInput(c, info, eol);
        },
        this);
    if (!op) {
        logFailure("pa_context_get_sink_input_info_list", contextError(m_context));
        return;
    }
    // The answer cannot slip in before this line, as it is delivered on the thread that is running
    // now.
    m_inputQueryPending = true;
    pa_operation_unref(op);
}

// Called once per sink input, then once more with a non-zero eol that ends the list. Two players
// on the sink, one of them paused, count as 1, which is enough to record.
void PulseLoopbackSource::onSinkInput(pa_context* context, const pa_sink_input_info* info,
                                      int eol) {
    if (m_shuttingDown || context != m_context)
        return;
    if (eol == 0) {
        if (info && m_sink.valid && info->sink == m_sink.index && !info->corked)
            ++m_inputsPlaying;
        return;
    }
    m_inputQueryPending = false;
    // Something changed while the list was coming in, so its count is discarded and a new one
    // taken.
    if (m_inputQueryAgain) {
        m_inputQueryAgain = false;
        querySinkInputs();
        return;
    }
    // A negative eol is an error: the count may be partial, and m_playing keeps its earlier value.
    if (eol > 0)
        m_playing = m_inputsPlaying > 0;
    updateStream();
}

// Brings the stream in line with the four conditions. It can be called after any change, since it
// does nothing when they already agree.
void PulseLoopbackSource::updateStream() {
    const bool wanted = m_active && m_sink.valid && m_playing && m_context;
    if (wanted && !m_stream)
        openStream();
    else if (!wanted && m_stream)
        closeStream();
}

// --- the record stream ------------------------------------------------------------------

void PulseLoopbackSource::openStream() {
    closeStream();
    if (!m_sink.valid || !m_context)
        return;
    pa_sample_spec spec;
    // Float samples at the sink's own rate and channel count, so the monitor need not be resampled
    // or remixed.
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = m_sink.spec.rate;
    spec.channels = m_sink.spec.channels;
    const AudioFormat format{kFormatTagFloat, spec.channels, spec.rate, 32};
    // At 48 kHz, 10 ms are 480 frames; in stereo with 8 bytes a frame, that makes blocks of 3840
    // bytes.
    const std::uint32_t blockBytes = format.blockFrames() * format.bytesPerFrame();
    // Has to come before bufferAttr(), which takes the block size from the cutter.
    m_cutter.configure(blockBytes, format.bytesPerFrame(), analysedBytes(format.blockFrames()));
    // The hand-off's slots are made here, on opening, never per block.
    m_handoff.reserve(blockBytes);
    m_format = format;

    // A map that does not fit the channel count would make the stream's creation fail; null leaves
    // the choice to libpulse.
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
        [](pa_stream* s, size_t readable, void* self) {
            static_cast<PulseLoopbackSource*>(self)->onStreamRead(s, readable);
        },
        this);

    // A new stream starts with normal fragments, so the silence count and the quiet flag must
    // start over with it.
    m_silentBlocks = 0;
    m_quiet = false;
    pa_buffer_attr attr = bufferAttr(kFragmentBlocks);
    // Capture of the monitor must not keep an idle sink awake (no blocks, no CPU in silence);
    // a vanished sink ends the stream instead of moving it somewhere the user did not pick.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                         PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    // Success means that the request is on its way; onStreamState() learns whether the stream
    // becomes ready.
    if (pa_stream_connect_record(m_stream, m_sink.monitor.c_str(), &attr, flags) < 0) {
        logFailure("pa_stream_connect_record", contextError(m_context));
        closeStream();
        return;
    }
    m_listening.store(true);
}

// Sizes in bytes, from whole blocks. With 3840-byte blocks, a queue of 12 and fragments of 3,
// fragsize is 11,520 and maxlength 24 blocks, or 92,160.
pa_buffer_attr PulseLoopbackSource::bufferAttr(int fragmentBlocks) const {
    const auto blockBytes = std::uint32_t(m_cutter.blockBytes());
    pa_buffer_attr attr;
    attr.maxlength = blockBytes * std::uint32_t(std::max(kQueueBlocks, fragmentBlocks) * 2);
    attr.fragsize = blockBytes * std::uint32_t(fragmentBlocks);
    // These fields concern playback; the all-ones value leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    return attr;
}

// Changes the fragment length of the running stream without reopening it. The server's reply is
// not waited for.
void PulseLoopbackSource::setFragmentBlocks(int blocks) {
    if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return;
    const pa_buffer_attr attr = bufferAttr(blocks);
    if (pa_operation* op = pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseLoopbackSource::closeStream() {
    // Done even without a stream, so that a partial block is never joined to the audio of the next
    // one.
    m_cutter.discard();
    if (!m_stream)
        return;
    // Blocks of a stream that is gone are stale by definition.
    m_handoff.dropStale(m_handoff.mark());
    // With the callbacks still set, the disconnect would report its own end to onStreamState(),
    // which calls this method again.
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
    m_listening.store(false);
}

void PulseLoopbackSource::onStreamState(pa_stream* stream) {
    if (m_shuttingDown || stream != m_stream)
        return;
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        // A stream that became ready ends the series, and the next failure starts from the
        // shortest delay.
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
        // With kDebounceMs at 500 and a maximum of 2000, the delays run 500, 1000, 2000, 2000. The
        // shift stops at 3, so a long series of failures cannot overflow it.
        const int delay = std::min(kDebounceMs << std::min(m_streamFailures, 3), kMaxRetryMs);
        ++m_streamFailures;
        // Otherwise onServerInfo() would recognise the name and skip fetching the sink's current
        // details.
        m_sink.valid = false;
        m_sinkAvailable.store(false);
        scheduleSinkCheck(delay);
        break;
    }
    default:
        break;
    }
}

void PulseLoopbackSource::onStreamRead(pa_stream* stream, std::size_t readable) {
    if (m_shuttingDown || stream != m_stream)
        return;
    m_readCallbackThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    bool queued = false;
    // Nothing more can arrive while this runs on the mainloop's thread: once `readable` is
    // taken, one more look would only find the buffer empty.
    for (std::size_t taken = 0; taken < readable;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            logFailure("pa_stream_peek", contextError(m_context));
            break;
        }
        // An empty buffer must not be dropped, unlike a hole, which has a length but no data.
        if (bytes == 0)
            break; // nothing more buffered
        if (data)
            queued |= appendAudio(static_cast<const std::uint8_t*>(data), bytes);
        else
            m_cutter.discard(); // a hole: what was collected no longer joins up
        // Comes after the data has been used, as the pointer ends with it. Holes are dropped too,
        // or the next peek would return the same one.
        pa_stream_drop(stream);
        taken += bytes;
    }
    // A sound's first block goes as soon as its head is in.
    m_cutter.flush([&](const std::uint8_t* block, std::size_t blockBytes, bool silent) {
        queued |= takeBlock(block, blockBytes, silent);
    });
    // One wake-up for everything that came in: the reader takes the blocks in a row.
    if (queued)
        m_handoff.publish();
}

// Returns true if at least one block was queued, so that onStreamRead() can publish once for all.
// The |= does not short-circuit: takeBlock() runs for each block, whatever came before.
bool PulseLoopbackSource::appendAudio(const std::uint8_t* data, std::size_t bytes) {
    bool queued = false;
    m_cutter.feed(data, bytes, [&](const std::uint8_t* block, std::size_t blockBytes, bool silent) {
        queued |= takeBlock(block, blockBytes, silent);
    });
    return queued;
}

// Watches for long silence on the way to the hand-off. Blocks last 10 ms, so with kQuietAfterMs at
// 2000 the 200th silent one in a row asks for longer fragments, and the first with sound asks for
// the normal ones again. m_quiet limits the requests to these changes.
bool PulseLoopbackSource::takeBlock(const std::uint8_t* block, std::size_t bytes, bool silent) {
    m_silentBlocks = silent ? m_silentBlocks + 1 : 0;
    if (!silent && m_quiet) {
        m_quiet = false;
        setFragmentBlocks(kFragmentBlocks);
    } else if (silent && !m_quiet && m_silentBlocks * 10 >= kQuietAfterMs) {
        m_quiet = true;
        setFragmentBlocks(kQuietFragmentBlocks);
    }
    return m_handoff.push(block, bytes, m_format.blockFrames(), m_format);
}

// --- reader side ------------------------------------------------------------------------

void PulseLoopbackSource::setActive(bool active) {
    // The hand-off is told first and without the mainloop lock, so this step does not wait for a
    // callback.
    m_handoff.setActive(active);
    if (!m_mainloop)
        return;
    // updateStream() touches state that the callbacks use, hence the lock. This method must
    // therefore not be called on the mainloop's own thread.
    MainloopLock lock(m_mainloop);
    if (active == m_active)
        return;
    m_active = active;
    updateStream();
}

// Takes no mainloop lock, so a reader waiting here does not hold up the callbacks that bring its
// blocks.
LoopbackSource::ReadStatus PulseLoopbackSource::read(CaptureBlock& block, int timeoutMs) {
    return m_handoff.read(block, timeoutMs, m_sinkAvailable);
}

// Goes straight to the hand-off, without the mainloop lock.
void PulseLoopbackSource::interrupt() {
    m_handoff.interrupt();
}

} // namespace korvelin
