/*
 * Follows the default PipeWire sink and captures what it plays while a player is running into it.
 * The loop thread mirrors the sinks, players, links and default-sink setting of the server's
 * graph; applyDefault() picks the sink from them and updateStream() opens or closes the capture
 * stream. The stream's data thread cuts the audio into blocks and pushes them into a hand-off
 * queue, which read() empties on the caller's thread. Other threads see the loop's state through
 * atomics and a small mutex, or take the loop's lock. A lost server means a full teardown and a
 * new connection.
 */
#include "audio/source/PipeWireLoopbackSource.h"

#include "audio/source/BlockCutter.h"
#include "audio/source/BlockHandoff.h"
#include "core/Log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/parser.h>
#include <spa/utils/json.h>

namespace korvelin {

namespace {

static_assert(std::atomic<std::thread::id>::is_always_lock_free,
              "the data thread records its id without a lock");

// Up to 192 kHz stereo float in a 10 ms block.
constexpr std::size_t kMaxBlockBytes = 1920 * 2 * 4;
// The only channel count accepted: openStream() asks for it and onStreamParam() refuses a format
// with another.
constexpr std::uint16_t kChannels = 2;

// Writes the code in hexadecimal, so callers pass a positive errno: ECONNREFUSED, 111 on Linux,
// appears as 6f.
void logFailure(const char* call, int error) {
    writeLog(QStringLiteral("%1 Fail %2").arg(QLatin1String(call)).arg(unsigned(error), 0, 16));
}

// Finds the server's socket from the environment alone. An absolute PIPEWIRE_REMOTE is taken as it
// is; otherwise it is a name inside the first of the two folders that is set and not empty. With
// XDG_RUNTIME_DIR=/run/user/1000 and nothing else set the result is /run/user/1000/pipewire-0. An
// empty result means there is no place to look.
std::string socketPath() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote && *remote ? remote : "pipewire-0";
    if (name.front() == '/')
        return name;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
        if (const char* folder = std::getenv(variable); folder && *folder)
            return std::string(folder) + "/" + name;
    return {};
}

// The sink name in a default.audio.sink value: {"name":"..."}.
std::string sinkNameOf(const char* json) {
    // The server sends a null value when the setting is removed, which gives an empty name like
    // malformed JSON does.
    if (!json)
        return {};
    spa_json outer, object;
    spa_json_init(&outer, json, std::strlen(json));
    if (spa_json_enter_object(&outer, &object) <= 0)
        return {};
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        char value[512];
        if (std::strcmp(key, "name") == 0) {
            if (spa_json_get_string(&object, value, sizeof value) > 0)
                return value;
            return {};
        }
        // The value of another key has to be stepped over, or the next turn would read it as a
        // key.
        const char* skipped = nullptr;
        if (spa_json_next(&object, &skipped) <= 0)
            break;
    }
    return {};
}

} // namespace

// The state behind the source. The loop thread owns the connection, the graph and the stream's
// lifetime; the data thread owns the cutter and its counters; the atomics, the hand-off and what
// stateMutex guards are what the threads share. A member moved from one group to another needs its
// access rethought.
struct PipeWireLoopbackSource::Impl {
    PipeWireLoopbackSource* owner = nullptr;

    // A sink or a player stream from the registry. The proxy is bound for players at once, for a
    // sink only while it is the one followed.
    struct Node {
        std::string name;
        bool sink = false;    // Audio/Sink
        bool running = false; // a player stream in the running state
        pw_proxy* proxy = nullptr;
        // Linked into the proxy's listener list by address, so a Node must not move while it has a
        // proxy. The map that holds the nodes keeps their addresses stable.
        spa_hook listener{};
    };
    // The ids of the nodes at both ends: sound flows from output to input.
    struct Link {
        std::uint32_t output = SPA_ID_INVALID;
        std::uint32_t input = SPA_ID_INVALID;
    };

    // Everything below up to the shared part: loop thread only (or its lock held).
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_metadata* metadata = nullptr;
    spa_hook metadataListener{};
    // Registry id of the bound metadata object, kept to recognise its removal.
    std::uint32_t metadataId = SPA_ID_INVALID;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    spa_source* retryTimer = nullptr;
    spa_source* checkTimer = nullptr;
    spa_source* closeTimer = nullptr; // a failed stream is dropped outside its own callback
    // Set when the stream reports a failure and cleared by closeStream(). A close timer that fires
    // after the stream was already closed or replaced thus finds nothing to do.
    bool streamBroken = false;
    // inotify on the socket's folder: a daemon coming back is seen at once, not at the next
    // retry of the back-off.
    int inotifyFd = -1;
    // -1 while no folder is watched.
    int socketWatch = -1;
    spa_source* inotifySource = nullptr;
    std::map<std::uint32_t, Node> nodes;
    std::map<std::uint32_t, Link> links;
    std::string wantedSink; // from the metadata
    std::string sinkName;   // followed now
    // SPA_ID_INVALID while no sink is followed. Ids belong to one connection, names outlive it.
    std::uint32_t sinkId = SPA_ID_INVALID;
    // What the owner asked for through setActive(); the stream also needs a sink and a running
    // player.
    bool active = false;
    bool shuttingDown = false;
    bool connectionLost = false;
    bool everConnected = false;
    // Tries left at the short, fixed interval before the delay starts to double.
    int quickRetries = kQuickRetries;
    int retryMs = kQuickRetryMs;
    std::chrono::steady_clock::time_point lastMove{};
    // Tells whether lastMove holds a real time yet.
    bool moved = false;
    std::chrono::steady_clock::time_point streamOpened{};
    // Counter values at the opening of the stream, subtracted in closeStream() to get the wake-up
    // rates of this stream alone.
    std::uint64_t processAtOpen = 0;
    std::uint64_t readerAtOpen = 0;

    // Data thread only, apart from the rate set before the stream runs.
    std::atomic<std::uint32_t> rate{0};
    // Counts the streams opened: a new one starts its blocks afresh.
    std::atomic<std::uint32_t> streamNumber{0};
    // The rate and stream number the cutter is set up for. process() compares them with the
    // current ones to notice a change without being told.
    std::uint32_t partialRate = 0;
    std::uint32_t partialStream = 0;
    BlockCutter cutter;
    // Length of the current run of silent blocks; any sound sets it back to 0.
    int silentBlocks = 0;
    // Blocks pushed since the reader was last woken.
    int unwoken = 0;

    // Shared.
    BlockHandoff handoff{kQueueBlocks};
    // True while a sink is followed, even when no stream is open because nothing plays.
    std::atomic<bool> sinkAvailable{false};
    std::atomic<bool> mutedFlag{false};
    std::atomic<bool> listeningFlag{false};
    std::atomic<std::uint64_t> processCalls{0};
    std::atomic<std::thread::id> dataThread{};
    mutable std::mutex stateMutex; // the sink name and the first-settle flag
    std::condition_variable settled;
    bool hasSettled = false;
    std::string sinkNameShared;

    // Releases probe(). Failures call it as well as success, so that start-up does not wait out
    // the whole time-out without a server. The flag is never taken back: later probes return at
    // once with the state of the moment.
    void settle() {
        std::lock_guard lock(stateMutex);
        hasSettled = true;
        settled.notify_all();
    }
    // Only the blocks pushed so far go, so a new stream's first blocks are not lost with the
    // old one's.
    void markStale() { handoff.dropStale(handoff.mark()); }

    // --- connection (loop thread) --------------------------------------------------------

    void connect() {
        // The previous core must be gone by now, since the pointer is overwritten; onRetryTimer()
        // calls disconnect() first for that reason. A failed attempt still settles the probe and
        // arms the next try.
        core = pw_context_connect(context, nullptr, 0);
        if (!core) {
            if (!connectionLost && everConnected)
                logFailure("pw_context_connect", unsigned(errno));
            connectionLost = true;
            settle();
            scheduleRetry();
            return;
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = [](void* self, std::uint32_t id, int seq) {
                if (id == PW_ID_CORE)
                    static_cast<Impl*>(self)->onRoundTrip(seq);
            };
            events.error = [](void* self, std::uint32_t id, int, int res, const char*) {
                static_cast<Impl*>(self)->onCoreError(id, res);
            };
            return events;
        }();
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = [](void* self, std::uint32_t id, std::uint32_t, const char* type,
                               std::uint32_t version, const spa_dict* props) {
                static_cast<Impl*>(self)->onGlobal(id, type, version, props);
            };
            events.global_remove = [](void* self, std::uint32_t id) {
                static_cast<Impl*>(self)->onGlobalRemove(id);
            };
            return events;
        }();
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        // Once the registry's first batch is in, and then the metadata bound from it has
        // said what the default sink is, the start-up probe has its answer.
        roundTrips = 0;
        // The server answers a sync after what was asked before it, so its reply marks the point
        // where the registry's initial list has arrived.
        lastSync = pw_core_sync(core, PW_ID_CORE, 0);
    }
    int roundTrips = 0;
    int lastSync = 0;

    // Replies to any sync but the latest are ignored. The first valid one sends a second sync,
    // which is queued behind the metadata bind that onGlobal() made in between; the second
    // completes the connection.
    void onRoundTrip(int seq) {
        if (shuttingDown || seq != lastSync)
            return;
        if (++roundTrips == 1) {
            lastSync = pw_core_sync(core, PW_ID_CORE, 0);
            return;
        }
        if (roundTrips == 2)
            onConnected();
    }

    void onConnected() {
        if (connectionLost && everConnected)
            writeLog(QStringLiteral("PipeWire connection restored"));
        connectionLost = false;
        everConnected = true;
        // A later outage starts again with the quick tries, not with the long delay this one may
        // have reached.
        quickRetries = kQuickRetries;
        retryMs = kQuickRetryMs;
        if (socketWatch >= 0)
            inotify_rm_watch(inotifyFd, socketWatch);
        socketWatch = -1;
        // Run directly rather than through the check timer, and before settle(): a waiting probe()
        // must find sinkAvailable already set.
        applyDefault();
        settle();
    }

    // Two kinds of error matter here. One on the core with a code that means the connection is
    // gone starts a reconnect; one on our own stream's node only drops the stream. Others are left
    // alone.
    void onCoreError(std::uint32_t id, int res) {
        if (shuttingDown)
            return;
        if (id == PW_ID_CORE &&
            (res == -EPIPE || res == -ECONNRESET || res == -ECONNREFUSED || res == -ENOENT)) {
            // The daemon went away; tear down outside its own callback.
            if (!connectionLost)
                logFailure("pw_context_connect", unsigned(-res));
            connectionLost = true;
            // Before the source says it is closed: a reader that sees that finds no stale block.
            markStale();
            sinkAvailable.store(false);
            quickRetries = kQuickRetries;
            retryMs = kQuickRetryMs;
            // The retry handler does the teardown and the new connection in one go, on the next
            // turn of the loop.
            armTimer(retryTimer, 0);
        } else if (stream && id == pw_stream_get_node_id(stream)) {
            streamBroken = true;
            armTimer(closeTimer, 0);
        }
    }

    // Takes the connection down from the leaves to the root: stream, node proxies, metadata,
    // registry, and last the core they all hang on. Listeners are removed before their object is
    // destroyed, so no event arrives in between. Each step tests its pointer and resets it, so
    // this also works after a failed or partial connect.
    void disconnect() {
        closeStream();
        forgetGraph();
        if (metadata) {
            spa_hook_remove(&metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
            metadata = nullptr;
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
    }

    // Ids mean nothing to the next connection, so the whole mirror goes. lastSinkName stays,
    // because applyDefault() compares the next sink with it.
    void forgetGraph() {
        for (auto& [id, node] : nodes)
            dropNodeProxy(node);
        nodes.clear();
        links.clear();
        metadataId = SPA_ID_INVALID;
        wantedSink.clear();
        forgetSink();
    }

    // Watches the folder, not the socket, because the socket does not exist while the server is
    // down. Does nothing when a watch is already set or there is no path; the inotify descriptor
    // is made once and reused for later watches.
    void watchSocket() {
        const std::string path = socketPath();
        const auto slash = path.find_last_of('/');
        if (socketWatch >= 0 || slash == std::string::npos)
            return;
        if (inotifyFd < 0) {
            inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (inotifyFd < 0)
                return;
            // The false leaves the descriptor ours to close, which the destructor does after
            // destroying this source.
            inotifySource = pw_loop_add_io(
                pw_thread_loop_get_loop(loop), inotifyFd, SPA_IO_IN, false,
                [](void* self, int, std::uint32_t) { static_cast<Impl*>(self)->onSocketWatch(); },
                this);
        }
        // /run/user/1000/pipewire-0 gives /run/user/1000; a socket directly under the root would
        // give an empty string, hence the special case. If the folder cannot be watched the result
        // is -1 and the next scheduleRetry() tries again.
        const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        socketWatch = inotify_add_watch(inotifyFd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }

    // Reads until the non-blocking descriptor is empty, then acts once, however many events came.
    // Other files appearing in the folder are ignored by name.
    void onSocketWatch() {
        alignas(inotify_event) char buffer[4096];
        const std::string path = socketPath();
        const std::string name = path.substr(path.find_last_of('/') + 1);
        bool created = false;
        for (;;) {
            const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The kernel reports a watch that has ended, for example because its folder was
                // deleted. Forgetting it lets watchSocket() set a new one.
                if (event->mask & IN_IGNORED)
                    socketWatch = -1;
                else if (event->len > 0 && name == event->name)
                    created = true;
                // Events have no fixed size: the name follows the header and len includes its
                // padding.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        if (!created || shuttingDown || !connectionLost)
            return;
        quickRetries = kQuickRetries;
        retryMs = kQuickRetryMs;
        armTimer(retryTimer, kQuickRetryMs / 10); // the daemon listens right after binding
    }

    // Waits kQuickRetryMs for each of the quick tries, then the same once more, twice that, four
    // times that and so on up to kMaxRetryMs. The folder watch can cut any of these waits short.
    void scheduleRetry() {
        if (shuttingDown)
            return;
        watchSocket();
        int delay = kQuickRetryMs;
        if (quickRetries > 0) {
            --quickRetries;
        } else {
            delay = retryMs;
            retryMs = std::min(retryMs * 2, kMaxRetryMs);
        }
        armTimer(retryTimer, delay);
    }

    void onRetryTimer() {
        if (shuttingDown)
            return;
        disconnect();
        connect();
    }

    // Arms a one-shot timer relative to now; arming it again replaces the earlier time. 1500 ms
    // becomes 1 s and 500000000 ns, as tv_nsec has to stay below a full second.
    void armTimer(spa_source* timer, int delayMs) {
        timespec value{delayMs / 1000, long(delayMs % 1000) * 1000000L};
        if (delayMs == 0)
            value.tv_nsec = 1; // zero would disarm it
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, nullptr, false);
    }

    // --- the graph (loop thread) ---------------------------------------------------------

    void onGlobal(std::uint32_t id, const char* type, std::uint32_t, const spa_dict* props) {
        if (shuttingDown || !props)
            return;
        // Nodes are kept only if they are sinks or playback streams. Capture streams, sources and
        // nodes without a media class never enter the map, so playing() cannot count them.
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            if (!mediaClass)
                return;
            const bool sink = std::strcmp(mediaClass, "Audio/Sink") == 0;
            const bool player = std::strcmp(mediaClass, "Stream/Output/Audio") == 0;
            if (!sink && !player)
                return;
            Node& node = nodes[id];
            node.name = name ? name : "";
            node.sink = sink;
            if (player)
                watchNode(id, node); // its state says whether it plays
            // The metadata can name a sink before its node is announced; this is where the two
            // meet. Once a sink is followed, new nodes need no check.
            if (sink && !wantedSink.empty() && node.name == wantedSink && sinkId == SPA_ID_INVALID)
                requestCheck();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
            const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
            if (!output || !input)
                return;
            // The ids come as decimal text in the link's properties.
            links[id] = Link{std::uint32_t(std::strtoul(output, nullptr, 10)),
                             std::uint32_t(std::strtoul(input, nullptr, 10))};
            updateStream();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
            // Only the metadata object named default carries the default sink, and only one is
            // bound at a time.
            if (!name || std::strcmp(name, "default") != 0 || metadata)
                return;
            metadata = static_cast<pw_metadata*>(
                pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (!metadata)
                return;
            metadataId = id;
            static const pw_metadata_events metadataEvents = [] {
                pw_metadata_events events{};
                events.version = PW_VERSION_METADATA_EVENTS;
                events.property = [](void* self, std::uint32_t subject, const char* key,
                                     const char*, const char* value) {
                    static_cast<Impl*>(self)->onMetadata(subject, key, value);
                    return 0;
                };
                return events;
            }();
            pw_metadata_add_listener(metadata, &metadataListener, &metadataEvents, this);
        }
    }

    // An id says nothing about its type, so the maps are asked in turn. Ids in none of them belong
    // to objects that were never recorded.
    void onGlobalRemove(std::uint32_t id) {
        if (shuttingDown)
            return;
        if (auto node = nodes.find(id); node != nodes.end()) {
            dropNodeProxy(node->second);
            nodes.erase(node);
            // Nothing can be captured from a vanished sink, so it is dropped at once; choosing the
            // next waits for the check timer, which gives the metadata time to change.
            if (id == sinkId) {
                forgetSink();
                requestCheck(); // another sink may be the default by now
            }
            updateStream();
        } else if (links.erase(id) > 0) {
            updateStream();
        } else if (id == metadataId && metadata) {
            // wantedSink is left as it is here, so the loss of the metadata alone does not end the
            // capture.
            spa_hook_remove(&metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
            metadata = nullptr;
            metadataId = SPA_ID_INVALID;
        }
    }

    // Binds the node so that its events reach onNodeInfo() and onNodeParam(). Without a proxy the
    // node stays in the map but never reports a state, so a player would not count as running.
    void watchNode(std::uint32_t id, Node& node) {
        node.proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node.proxy)
            return;
        static const pw_node_events nodeEvents = [] {
            pw_node_events events{};
            events.version = PW_VERSION_NODE_EVENTS;
            events.info = [](void* self, const pw_node_info* info) {
                static_cast<Impl*>(self)->onNodeInfo(info);
            };
            events.param = [](void* self, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                              const spa_pod* param) {
                static_cast<Impl*>(self)->onNodeParam(id, param);
            };
            return events;
        }();
        pw_proxy_add_object_listener(node.proxy, &node.listener, &nodeEvents, this);
    }

    // May be called again for the same node: a null proxy means there is nothing left to release.
    void dropNodeProxy(Node& node) {
        if (!node.proxy)
            return;
        spa_hook_remove(&node.listener);
        pw_proxy_destroy(node.proxy);
        node.proxy = nullptr;
    }

    void onNodeInfo(const pw_node_info* info) {
        if (shuttingDown || !info)
            return;
        auto node = nodes.find(info->id);
        // An info event may describe other changes only, and the state field is acted on just when
        // the mask says it changed.
        if (node == nodes.end() || !(info->change_mask & PW_NODE_CHANGE_MASK_STATE))
            return;
        const bool running = info->state == PW_NODE_STATE_RUNNING;
        // The followed sink uses the same listener for its mute state, but whether a sink runs
        // does not matter: running is about players.
        if (node->second.sink || running == node->second.running)
            return;
        node->second.running = running;
        updateStream();
    }

    // Only the followed sink subscribes to params, in watchSink(), so the mute value here is that
    // of the captured device.
    void onNodeParam(std::uint32_t id, const spa_pod* param) {
        if (shuttingDown || id != SPA_PARAM_Props || !param)
            return;
        bool mute = false;
        if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_Props, nullptr, SPA_PROP_mute,
                                 SPA_POD_OPT_Bool(&mute)) >= 0)
            mutedFlag.store(mute);
    }

    // Subject 0, the core, holds the settings for the whole server. A null key means that all its
    // properties were cleared and so empties the wanted name; keys other than the default sink are
    // ignored.
    void onMetadata(std::uint32_t subject, const char* key, const char* value) {
        if (shuttingDown || subject != PW_ID_CORE)
            return;
        if (key && std::strcmp(key, "default.audio.sink") != 0)
            return;
        wantedSink = key ? sinkNameOf(value) : std::string();
        requestCheck();
    }

    // Puts off applyDefault() so that a burst of graph and metadata events is handled once. Soon
    // after a move the wait grows until kDebounceMs have passed since that move, but is never
    // below kSettleMs. The added millisecond makes up for the cast, which rounds down: 99.6 ms
    // left becomes 99 and then 100.
    void requestCheck() {
        const auto now = std::chrono::steady_clock::now();
        int delay = kSettleMs;
        if (moved) {
            const auto earliest = lastMove + std::chrono::milliseconds(kDebounceMs);
            if (earliest > now)
                delay = std::max<int>(
                    kSettleMs,
                    int(std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now)
                            .count()) +
                        1);
        }
        // One pending check covers every change until it runs.
        if (!checkPending) {
            // The pending timer is not pushed back by further changes, so a steady stream of
            // events cannot delay the check for ever. The check reads the state as it is when it
            // runs.
            checkPending = true;
            armTimer(checkTimer, delay);
        }
    }
    bool checkPending = false;

    void onCloseTimer() {
        if (streamBroken && !shuttingDown)
            closeStream();
    }

    void onCheckTimer() {
        checkPending = false;
        applyDefault();
    }

    // Makes the followed sink match the wanted one. No match drops the current sink, the same
    // match only refreshes the stream, and a new one closes the old stream before the names
    // change, since the stream was opened for the old name. If several sinks share the name, the
    // one with the highest id wins.
    void applyDefault() {
        if (shuttingDown || !core || connectionLost)
            return;
        std::uint32_t found = SPA_ID_INVALID;
        for (const auto& [id, node] : nodes)
            if (node.sink && !wantedSink.empty() && node.name == wantedSink)
                found = id;
        if (found == SPA_ID_INVALID) {
            forgetSink();
            return;
        }
        if (found == sinkId) {
            updateStream();
            return;
        }
        // Tells a move from a first sink and from a reconnect. Starting on A reports nothing; A, a
        // lost connection and A again is not different; A, a lost connection and then B is
        // reported.
        const bool isMove = !sinkName.empty() || !lastSinkName.empty();
        const bool different = lastSinkName != wantedSink;
        closeStream();
        if (sinkId != SPA_ID_INVALID)
            unwatchSink();
        sinkId = found;
        sinkName = wantedSink;
        lastSinkName = sinkName;
        watchSink();
        {
            std::lock_guard lock(stateMutex);
            sinkNameShared = sinkName;
        }
        // Set after the shared name, so a thread that sees the source open also finds the name of
        // its sink.
        sinkAvailable.store(true);
        lastMove = std::chrono::steady_clock::now();
        moved = true;
        updateStream();
        // Called last, when the new sink is fully in place. This runs on the loop thread inside a
        // callback, with the loop's lock held, so the handler must not wait for a thread that is
        // in setActive().
        if (isMove && different)
            owner->notifyDeviceChanged(QString::fromStdString(sinkName));
    }
    std::string lastSinkName; // survives a lost connection, to tell a move from a reconnect

    // The followed sink's proxy, for its mute state.
    void watchSink() {
        auto node = nodes.find(sinkId);
        if (node == nodes.end())
            return;
        // The old sink's mute state must not carry over; the new one's arrives with its Props.
        mutedFlag.store(false);
        watchNode(sinkId, node->second);
        if (node->second.proxy) {
            // Subscribing brings the current Props as well as later changes, so no separate query
            // is needed.
            std::uint32_t ids[] = {SPA_PARAM_Props};
            pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->second.proxy), ids, 1);
        }
    }
    void unwatchSink() {
        if (auto node = nodes.find(sinkId); node != nodes.end())
            dropNodeProxy(node->second);
    }

    // The stream goes first: closeStream() marks its queued blocks stale before sinkAvailable
    // turns false, so a reader that sees the source closed finds none of them.
    void forgetSink() {
        closeStream();
        if (sinkId != SPA_ID_INVALID)
            unwatchSink();
        sinkId = SPA_ID_INVALID;
        sinkName.clear();
        sinkAvailable.store(false);
        mutedFlag.store(false);
        std::lock_guard lock(stateMutex);
        sinkNameShared.clear();
    }

    // Looks for a link that ends in the followed sink and starts at a player in the running state.
    // Our own capture is linked from the sink, not into it, so it cannot keep itself open.
    bool playing() const {
        if (sinkId == SPA_ID_INVALID)
            return false;
        for (const auto& [id, link] : links) {
            if (link.input != sinkId)
                continue;
            auto node = nodes.find(link.output);
            if (node != nodes.end() && !node->second.sink && node->second.running)
                return true;
        }
        return false;
    }

    // The one place that decides whether a stream should exist. It compares the wish with what is
    // there and acts on a difference only, so it can be called after any change, in any order.
    void updateStream() {
        const bool wanted =
            active && core && !connectionLost && sinkId != SPA_ID_INVALID && playing();
        if (wanted && !stream)
            openStream();
        else if (!wanted && stream)
            closeStream();
    }

    // --- the capture stream (loop thread) ------------------------------------------------

    void openStream() {
        // A fraction of 48 kHz, so that the same time is asked for at any graph rate.
        const std::string latency = std::to_string(480 * kLatencyBlocks) + "/48000";
        // The stream takes over these properties, so they are not freed here. Capturing the sink
        // makes the stream read what the named device plays instead of a microphone. With three
        // latency blocks the latency string would be 1440/48000, which is 30 ms.
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
            "Music", PW_KEY_APP_NAME, "Korvelin", PW_KEY_NODE_NAME, "korvelin-loopback",
            PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_TARGET_OBJECT, sinkName.c_str(),
            // A vanished sink ends the stream instead of moving it somewhere else.
            PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
        stream = pw_stream_new(core, "Korvelin loopback", props);
        if (!stream) {
            logFailure("pw_stream_new", unsigned(errno));
            return;
        }
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = [](void* self, pw_stream_state, pw_stream_state state,
                                      const char* error) {
                static_cast<Impl*>(self)->onStreamState(state, error);
            };
            events.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
                static_cast<Impl*>(self)->onStreamParam(id, param);
            };
            events.process = [](void* self) { static_cast<Impl*>(self)->process(); };
            return events;
        }();
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

        // The format pod is built in this stack buffer, so it has to stay in scope until
        // pw_stream_connect() has returned.
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.channels = kChannels;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        // No rate: the graph's own, so nothing is resampled for Korvelin.
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // 0 until onStreamParam() learns the agreed rate; process() throws away what arrives
        // before that. The number makes the cutter start afresh even when the new stream has the
        // same rate as the old. No data thread runs for this stream before the connect, so
        // silentBlocks can be reset from here.
        rate.store(0);
        streamNumber.fetch_add(1, std::memory_order_release);
        silentBlocks = 0;
        const int result = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                             pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT |
                                                             PW_STREAM_FLAG_MAP_BUFFERS |
                                                             PW_STREAM_FLAG_RT_PROCESS),
                                             params, 1);
        if (result < 0) {
            logFailure("pw_stream_connect", unsigned(-result));
            closeStream();
            return;
        }
        listeningFlag.store(true);
        streamOpened = std::chrono::steady_clock::now();
        processAtOpen = processCalls.load();
        readerAtOpen = handoff.readerWakeups();
    }

    // Safe to repeat: without a stream it only clears the broken flag.
    void closeStream() {
        streamBroken = false;
        if (!stream)
            return;
        spa_hook_remove(&streamListener);
        // Stops the data thread's callbacks before returning.
        pw_stream_destroy(stream);
        stream = nullptr;
        // Marked only after the destroy, when the data thread can push nothing more, so the mark
        // covers the last block too.
        markStale(); // blocks of a stream that is gone are stale
        listeningFlag.store(false);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - streamOpened).count();
        // Streams shorter than a second are not logged. 250 callbacks in 5 s are reported as 50.0
        // wake-ups/s.
        if (seconds >= 1.0)
            writeLog(QStringLiteral("PipeWire capture: %1 s, data thread %2 wake-ups/s, "
                                    "capture thread %3 wake-ups/s")
                         .arg(seconds, 0, 'f', 1)
                         .arg(double(processCalls.load() - processAtOpen) / seconds, 0, 'f', 1)
                         .arg(double(handoff.readerWakeups() - readerAtOpen) / seconds, 0, 'f', 1));
    }

    // Only flags the stream and arms the timer. onCloseTimer() then closes it without opening
    // another: that waits for the next change in the graph, the default sink or the active state
    // that leads to updateStream().
    void onStreamState(pw_stream_state state, const char* error) {
        if (shuttingDown)
            return;
        if (state == PW_STREAM_STATE_ERROR) {
            writeLog(QStringLiteral("PipeWire capture stream failed: %1")
                         .arg(QString::fromUtf8(error ? error : "")));
            streamBroken = true;
            armTimer(closeTimer, 0);
        } else if (state == PW_STREAM_STATE_UNCONNECTED && stream) {
            // The sink went (dont-reconnect): its removal or the metadata bring the next one.
            streamBroken = true;
            armTimer(closeTimer, 0);
        }
    }

    void onStreamParam(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_audio_info_raw info{};
        // The size limit protects the room reserved for the data thread. 192000 Hz gives 1920 * 2
        // * 4 = 15360 bytes, exactly kMaxBlockBytes; 384000 Hz would need 30720 and is refused.
        // Below 100 Hz a block would have no frames. After a refusal a new stream's rate stays 0
        // and its audio is discarded.
        if (spa_format_audio_raw_parse(param, &info) < 0 || info.channels != kChannels ||
            info.rate < 100 || info.rate / 100 * kChannels * 4 > kMaxBlockBytes)
            return;
        rate.store(info.rate, std::memory_order_release);
    }

    // --- data thread: no allocation, no lock, no I/O but the eventfd ----------------------

    void process() {
        processCalls.fetch_add(1, std::memory_order_relaxed);
        dataThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
        if (!buffer)
            return;
        const std::uint32_t streamRate = rate.load(std::memory_order_acquire);
        const spa_data& data = buffer->buffer->datas[0];
        const std::uint32_t number = streamNumber.load(std::memory_order_acquire);
        // A new rate changes the block size and a new stream must not continue the partial block
        // of the last one; both call for a fresh setup. At 48 kHz a block is 480 frames of 8
        // bytes, 3840 bytes.
        if (streamRate != partialRate || number != partialStream) {
            partialRate = streamRate;
            partialStream = number;
            // The cutter's room was reserved for the largest block: no allocation here.
            const AudioFormat format{kFormatTagFloat, kChannels, streamRate, 32};
            cutter.configure(std::size_t(format.blockFrames()) * format.bytesPerFrame(),
                             format.bytesPerFrame(), analysedBytes(format.blockFrames()));
        }
        bool queued = false;
        if (data.data && data.chunk && streamRate != 0) {
            // Offset and size come from outside and are cut to the mapped memory. With maxsize
            // 1000, offset 200 and size 900 only 800 bytes are read. The offset is limited first
            // so that the unsigned subtraction cannot wrap.
            const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
            const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
            queued = append(static_cast<const std::uint8_t*>(data.data) + offset, size, streamRate);
        }
        // Every dequeued buffer has to go back, used or not, or the stream runs out of them. Its
        // bytes may be overwritten from here on, so append() comes first.
        pw_stream_queue_buffer(stream, buffer);
        if (!queued)
            return;
        // One wake-up per callback, fewer in a long digital silence.
        const bool wakeReader = silentBlocks * 10 < kQuietAfterMs || unwoken >= kQuietBatchBlocks;
        // At 10 ms a block, 12 silent ones count as 120 ms of quiet. Until kQuietAfterMs is
        // reached each callback that queued something wakes the reader; after that only a batch of
        // kQuietBatchBlocks does. The first block with sound resets silentBlocks and so wakes it
        // again at once.
        if (wakeReader)
            unwoken = 0;
        handoff.publish(wakeReader);
    }

    // Feeds the bytes through the cutter and pushes the blocks that come out. The result is true
    // if the queue took at least one; a block it refused is not counted as waiting for the reader,
    // but still counts in the run of silence.
    bool append(const std::uint8_t* bytes, std::size_t size, std::uint32_t streamRate) {
        const AudioFormat format{kFormatTagFloat, kChannels, streamRate, 32};
        bool queued = false;
        const auto onBlock = [&](const std::uint8_t* block, std::size_t blockBytes, bool silent) {
            silentBlocks = silent ? silentBlocks + 1 : 0;
            if (handoff.push(block, blockBytes, format.blockFrames(), format)) {
                queued = true;
                ++unwoken;
            }
        };
        cutter.feed(bytes, size, onBlock);
        cutter.flush(onBlock); // a sound's first block goes as soon as its head is in
        return queued;
    }
};

// Reserves the largest block up front, which is what lets the data thread work without allocating.
// PipeWire itself is not touched before start().
PipeWireLoopbackSource::PipeWireLoopbackSource() : m_impl(std::make_unique<Impl>()) {
    m_impl->owner = this;
    m_impl->cutter.reserve(kMaxBlockBytes);
    m_impl->handoff.reserve(kMaxBlockBytes);
}

// The connection is taken down under the lock while the loop still runs. The lock must be released
// before the stop, which joins the thread and would otherwise wait for ever. After that nothing
// else uses the loop, so its timers, the inotify source and the context can go without a lock, and
// the loop itself last.
PipeWireLoopbackSource::~PipeWireLoopbackSource() {
    Impl& d = *m_impl;
    if (d.loop) {
        pw_thread_loop_lock(d.loop);
        d.disconnect();
        d.shuttingDown = true;
        pw_thread_loop_unlock(d.loop);
        pw_thread_loop_stop(d.loop);
        pw_loop* loop = pw_thread_loop_get_loop(d.loop);
        if (d.retryTimer)
            pw_loop_destroy_source(loop, d.retryTimer);
        if (d.checkTimer)
            pw_loop_destroy_source(loop, d.checkTimer);
        if (d.closeTimer)
            pw_loop_destroy_source(loop, d.closeTimer);
        if (d.inotifySource)
            pw_loop_destroy_source(loop, d.inotifySource);
        if (d.inotifyFd >= 0)
            ::close(d.inotifyFd);
        if (d.context)
            pw_context_destroy(d.context);
        pw_thread_loop_destroy(d.loop);
        pw_deinit();
    }
}

// Returns without waiting for the server: connect() only sends requests, and their answers come
// once the loop thread runs. A second call does nothing while a loop exists. Each failure settles,
// so probe() does not wait for an answer that cannot come.
void PipeWireLoopbackSource::start() {
    Impl& d = *m_impl;
    if (d.loop)
        return;
    pw_init(nullptr, nullptr);
    d.loop = pw_thread_loop_new("korvelin-pw", nullptr);
    if (!d.loop) {
        logFailure("pw_thread_loop_new", unsigned(errno));
        d.settle();
        return;
    }
    pw_loop* loop = pw_thread_loop_get_loop(d.loop);
    // The stream's converter allocates and clears work buffers for 65 channels of the largest
    // cycle this allows (8192 frames by default: 5 MB resident per stream). The graph runs at
    // most at our own latency, 1440 frames at 48 kHz, 5760 at 192 kHz, rounded down to a
    // power of two.
    d.context =
        pw_context_new(loop, pw_properties_new("default.clock.quantum-limit", "4096", nullptr), 0);
    if (!d.context) {
        logFailure("pw_context_new", unsigned(errno));
        d.settle();
        return;
    }
    // All three timers exist before connect(), because a failed attempt arms the retry timer
    // straight away. They stay idle until armTimer() sets them.
    d.retryTimer = pw_loop_add_timer(
        loop, [](void* self, std::uint64_t) { static_cast<Impl*>(self)->onRetryTimer(); }, &d);
    d.checkTimer = pw_loop_add_timer(
        loop, [](void* self, std::uint64_t) { static_cast<Impl*>(self)->onCheckTimer(); }, &d);
    d.closeTimer = pw_loop_add_timer(
        loop, [](void* self, std::uint64_t) { static_cast<Impl*>(self)->onCloseTimer(); }, &d);
    pw_thread_loop_lock(d.loop);
    d.connect();
    pw_thread_loop_unlock(d.loop);
    if (pw_thread_loop_start(d.loop) < 0) {
        logFailure("pw_thread_loop_start", unsigned(errno));
        d.settle();
    }
}

// Settling only ends the wait; the answer is whether a sink is followed. A time-out, a missing
// server and a server without a matching default sink all give false.
bool PipeWireLoopbackSource::probe(int timeoutMs) {
    Impl& d = *m_impl;
    {
        std::unique_lock lock(d.stateMutex);
        d.settled.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&d] { return d.hasSettled; });
    }
    return d.sinkAvailable.load();
}

// Open means that a sink is followed. While nothing plays there is no stream, so this can be true
// while listening() is false.
bool PipeWireLoopbackSource::isOpen() const {
    return m_impl->sinkAvailable.load();
}

bool PipeWireLoopbackSource::muted() const {
    return m_impl->mutedFlag.load();
}

// Returns a copy made under the mutex, as the loop thread changes the name when the default moves.
// Empty while no sink is followed.
QString PipeWireLoopbackSource::currentSink() const {
    std::lock_guard lock(m_impl->stateMutex);
    return QString::fromStdString(m_impl->sinkNameShared);
}

bool PipeWireLoopbackSource::listening() const {
    return m_impl->listeningFlag.load();
}

std::uint64_t PipeWireLoopbackSource::droppedBlocks() const {
    return m_impl->handoff.dropped();
}

// A default-constructed id until the first callback has run.
std::thread::id PipeWireLoopbackSource::readCallbackThread() const {
    return m_impl->dataThread.load();
}

std::uint64_t PipeWireLoopbackSource::processWakeups() const {
    return m_impl->processCalls.load();
}

std::uint64_t PipeWireLoopbackSource::readerWakeups() const {
    return m_impl->handoff.readerWakeups();
}

// The hand-off is switched first, so that it is ready for the first block by the time a stream
// opens. The loop's lock is needed because updateStream() works on state of the loop thread. A
// repeated call with the same value still reaches the hand-off but leaves the stream alone.
void PipeWireLoopbackSource::setActive(bool active) {
    Impl& d = *m_impl;
    d.handoff.setActive(active);
    if (!d.loop)
        return;
    pw_thread_loop_lock(d.loop);
    if (active != d.active) {
        d.active = active;
        d.updateStream();
    }
    pw_thread_loop_unlock(d.loop);
}

// Waits in the hand-off without the loop's lock, so a reader blocked here does not hold up the
// loop thread. The flag is passed along so that the hand-off can tell a quiet sink from a missing
// one.
LoopbackSource::ReadStatus PipeWireLoopbackSource::read(CaptureBlock& block, int timeoutMs) {
    return m_impl->handoff.read(block, timeoutMs, m_impl->sinkAvailable);
}

void PipeWireLoopbackSource::interrupt() {
    m_impl->handoff.interrupt();
}

// Tries a plain connection to the socket and closes it again, with no PipeWire call, so it works
// without start(). A socket file left behind by a dead server refuses the connection and gives
// false.
bool PipeWireLoopbackSource::daemonAnswers() {
    const std::string path = socketPath();
    sockaddr_un address{};
    // The path must fit with its terminating zero: in the 108 bytes Linux has here, 107 characters
    // are the most.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

} // namespace korvelin
