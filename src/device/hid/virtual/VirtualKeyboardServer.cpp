/*
 * Emulates HID keyboards behind a local socket: a client sends one JSON object per line, and the
 * answers and plug events come back as JSON lines. The worker object owns the sockets on the
 * server thread, while callers on other threads change the shared state under one mutex and post
 * socket work to the worker's event loop. A written report goes through the keyboard model, which
 * may produce input reports; these are queued per open handle and then handed to waiting reads.
 * The mutex is not recursive, so replies, the listener and the waking of reads come after it is
 * released. Keyboards may be added before the server starts, and they outlive a stop.
 */
#include "core/WorkerThread.h"
#include "device/Frame.h"
#include "device/hid/virtual/KeyboardModel.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

namespace korvelin::vkbd {

namespace {

// Applies to a line still waiting for its newline; see readFrom().
constexpr qsizetype kMaxLineBytes = 1 << 20;
// Counted in decoded bytes, so the hex text may have up to 131072 digits.
constexpr qsizetype kMaxReportBytes = 64 * 1024;
// Per handle; when a client does not read, its oldest reports are dropped first.
constexpr size_t kMaxQueuedInputs = 64;
// Also the wait used for a negative time-out, so no read waits without an end.
constexpr int kLongestReadMs = 60000;
// Same GUID as the one that ends interfaceName, there written in lower case.
const QLatin1String kKeyboardClass("{884B96C3-56EF-11D1-BC8C-00A0C91405DD}");

// The path is what clients enumerate and open; interfaceName only appears in arrival and removal
// events. The state is what the keyboard model keeps between reports, and plug() resets it.
struct CollectionRuntime {
    CollectionSpec spec;
    QString path;
    QString interfaceName;
    detail::CollectionState state;
};

// Entries are appended and not removed, so the index in the list serves as the keyboard's number
// for good. Unplugging only clears the flag. The spec is a private copy that the setters change.
struct KeyboardRuntime {
    KeyboardSpec spec;
    bool plugged = false;
    QList<CollectionRuntime> collections;
    KeyboardCounters counters;
};

// Each open gets its own entry and its own queue, so two handles on one collection both receive
// every input report. The two numbers index into the keyboards list and its collections.
struct HandleRuntime {
    int keyboard = -1;
    int collection = -1;
    // Only compared with a connection's address, not dereferenced.
    const void* owner = nullptr; // the connection that opened it
    std::deque<QByteArray> inputs;
    bool gone = false; // its keyboard was unplugged
};

QString hexOf(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// Turns hex text into bytes, "0aFF" into two bytes, and rejects an odd length such as "0a1". A
// value that is not a string reads as empty text and gives an empty array rather than nullopt, so
// callers must test for empty as well.
std::optional<QByteArray> bytesOf(const QJsonValue& value) {
    const QString text = value.toString();
    if (text.size() % 2 != 0 || text.size() > 2 * kMaxReportBytes)
        return std::nullopt;
    // fromHex() skips characters it does not know, which would turn a typo into a shorter report
    // instead of an error.
    for (QChar c : text) {
        if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return std::nullopt;
    }
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

class Worker;

// State shared by the server thread and the callers of the public methods. The mutex guards the
// keyboards, handles, reports, limits, listener and socket path. Whoever holds it must not call
// anything that locks it again, such as wakeReads(), countProtocolError() or plug().
struct VirtualKeyboardServer::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable reportsChanged;
    QList<KeyboardRuntime> keyboards;
    QHash<int, HandleRuntime> handles;
    // Only counts up, so the number of a closed handle is not given out again. Starting at 1
    // leaves 0 unused, which is what a request without a "handle" value reads as.
    int nextHandle = 1;
    QList<ReceivedReport> reports;
    // Kept at 1 or more by setReportLimit(), so a report just recorded is still the last in the
    // list.
    int reportLimit = 4096;
    // Counts overlong lines, lines that are not JSON objects, requests without a numeric id,
    // unknown ops and bad hex data. Failures such as an unknown handle are not counted.
    int protocolErrors = 0;
    // Runs on the server thread, from a copy taken under the mutex.
    std::function<void(const ReceivedReport&)> listener;
    QString socketPath;
    korvelin::WorkerThread thread{QStringLiteral("virtual-keyboard")};
    // Set while the server runs; isRunning() tests just this pointer.
    Worker* worker = nullptr;

    // Called with the mutex held.
    QList<QByteArray> eventLines(int keyboard, const char* kind) const {
        QList<QByteArray> lines;
        // One event per collection, so plugging in a keyboard with three collections gives three
        // lines. The index must have been checked by the caller.
        for (const CollectionRuntime& c : keyboards[keyboard].collections) {
            const QJsonObject event{{QStringLiteral("event"), QLatin1String(kind)},
                                    {QStringLiteral("name"), c.interfaceName},
                                    {QStringLiteral("classGuid"), kKeyboardClass}};
            // Compact JSON has no raw line breaks, so the added newline marks the end of the
            // message.
            lines.append(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
        }
        return lines;
    }
    // Needs the mutex held and a valid keyboard index. The counter goes on rising when old reports
    // are trimmed or taken, so it can exceed the length of the list.
    void record(ReceivedReport report, int keyboard, int collection) {
        report.keyboard = keyboard;
        report.collection = collection;
        reports.append(std::move(report));
        while (reports.size() > reportLimit)
            reports.removeFirst();
        ++keyboards[keyboard].counters.reports;
    }
};

// Lives on the server thread: the listening socket and every connection.
class Worker : public QObject {
public:
    explicit Worker(VirtualKeyboardServer::Impl* d) : m_d(d) {}

    bool listen(const QString& path, QString* error) {
        // A socket file left by a process that ended abruptly would make listen() fail.
        QLocalServer::removeServer(path);
        m_server = new QLocalServer(this);
        // Limits access to the user the process runs as.
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server->listen(path)) {
            *error = m_server->errorString();
            delete m_server;
            m_server = nullptr;
            return false;
        }
        connect(m_server, &QLocalServer::newConnection, this, [this] { acceptConnections(); });
        return true;
    }

    // Must run on the server thread, which the sockets belong to. Handles are left in the shared
    // state; stop() clears them after the thread has ended.
    void shutDown() {
        const QList<Conn*> all = m_conns.values();
        m_conns.clear();
        for (Conn* c : all) {
            // abort() emits disconnected, which would otherwise run dropConnection() for a record
            // that is being deleted here.
            c->socket->disconnect(this);
            c->socket->abort();
            // Takes the connection's timer with it, as the timer is a child of the socket.
            delete c->socket;
            delete c;
        }
        // The queued call that normally frees these may not run any more once the loop quits.
        freeDropped();
        if (m_server) {
            // Read before the server is closed and deleted, since the name is needed to remove the
            // socket file.
            const QString name = m_server->fullServerName();
            m_server->close();
            delete m_server;
            m_server = nullptr;
            QFile::remove(name);
        }
    }

    // Gets finished lines, so it needs no mutex. Events share the socket with replies; a client
    // tells them apart by the "event" key.
    void broadcast(const QList<QByteArray>& lines) {
        for (Conn* c : m_conns) {
            if (!c->subscribed)
                continue;
            for (const QByteArray& line : lines)
                c->socket->write(line);
            c->socket->flush();
        }
    }

    // Completes pending reads that have an input report now, or whose handle went away.
    void wakeReads() {
        // Walks a copy of the list, because sending an answer can end in a connection being
        // dropped. The records stay valid meanwhile, as dropped ones are freed later from the
        // event loop.
        for (Conn* c : m_conns.values()) {
            if (c->pending)
                tryFinishRead(c, false, true);
        }
    }

private:
    // Input reports held back for the answer delay. It names the collection rather than a handle,
    // because the reports go to whatever handles are open on it when the delay ends.
    struct DelayedAnswer {
        int keyboard = -1;
        int collection = -1;
        int ms = 0;
        QList<QByteArray> inputs;
    };
    // What is needed to answer a read after its request has been consumed. The limit applies after
    // a leading zero byte has been removed.
    struct PendingRead {
        int id = 0;
        int handle = 0;
        qint64 max = 0;
    };
    // One client. The buffer holds bytes not yet handled, possibly half a line. At most one read
    // can be pending, because pump() stops at it and leaves later requests in the buffer.
    struct Conn {
        QLocalSocket* socket = nullptr;
        QTimer* timer = nullptr;
        QByteArray buffer;
        bool subscribed = false;
        bool dropped = false; // gone while a request of it was being handled
        std::optional<PendingRead> pending;
    };

    void acceptConnections() {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            auto* c = new Conn;
            c->socket = socket;
            c->timer = new QTimer(socket);
            c->timer->setSingleShot(true);
            m_conns.insert(socket, c);
            // The handlers capture the socket and look the record up, so a signal that comes after
            // the connection was dropped finds nothing instead of a stale pointer.
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (Conn* conn = m_conns.value(socket))
                    readFrom(conn);
            });
            connect(socket, &QLocalSocket::disconnected, this,
                    [this, socket] { dropConnection(socket); });
            connect(c->timer, &QTimer::timeout, this, [this, socket] {
                if (Conn* conn = m_conns.value(socket))
                    tryFinishRead(conn, true, true);
            });
        }
    }

    void dropConnection(QLocalSocket* socket) {
        // Taking the record out makes a second call for the same socket do nothing.
        Conn* c = m_conns.take(socket);
        if (!c)
            return;
        {
            std::lock_guard<std::mutex> lock(m_d->mutex);
            // A client that goes away without closing its handles has them closed here, and each
            // counts as closed just like an explicit close.
            for (auto it = m_d->handles.begin(); it != m_d->handles.end();) {
                if (it->owner == c) {
                    if (it->keyboard >= 0 && it->keyboard < m_d->keyboards.size())
                        ++m_d->keyboards[it->keyboard].counters.closed;
                    it = m_d->handles.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // This may run inside one of the socket's own signals, so the socket must not be deleted
        // directly.
        socket->deleteLater();
        // A request being handled may have closed the connection; the loop handling it still
        // holds the record, so it goes once that loop is done.
        c->dropped = true;
        // The queued call runs after control returns to the event loop, when pump() and
        // wakeReads() no longer hold the pointer.
        m_dropped.append(c);
        QMetaObject::invokeMethod(this, &Worker::freeDropped, Qt::QueuedConnection);
    }

    void freeDropped() {
        qDeleteAll(m_dropped);
        m_dropped.clear();
    }

    void readFrom(Conn* c) {
        c->buffer.append(c->socket->readAll());
        // The limit is only tested while the buffer has no newline: 1048577 bytes without one end
        // the connection, while the same amount with a complete line in it goes on to pump().
        if (c->buffer.size() > kMaxLineBytes && c->buffer.indexOf('\n') < 0) {
            countProtocolError();
            c->socket->abort(); // a peer that never ends its line
            return;
        }
        pump(c);
    }

    // Handles buffered requests in order; a read that has to wait holds back the rest.
    void pump(Conn* c) {
        // Both conditions are tested again after each request, since handling one may drop the
        // connection or leave a read waiting.
        while (!c->dropped && !c->pending) {
            const qsizetype end = c->buffer.indexOf('\n');
            if (end < 0)
                return;
            const QByteArray line = c->buffer.left(end);
            // Removed before it is handled, so if this request is a read that waits, the buffer
            // holds exactly the requests behind it.
            c->buffer.remove(0, end + 1);
            if (line.trimmed().isEmpty())
                continue;
            QJsonParseError parseError{};
            const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
            if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
                countProtocolError();
                // There is no id to quote, so this reply carries only the error. The connection
                // stays open and the next line is tried.
                send(c, {{QStringLiteral("error"), QStringLiteral("not a JSON object")}});
                continue;
            }
            handle(c, doc.object());
        }
    }

    void send(Conn* c, const QJsonObject& reply) {
        // A handler may still finish after its connection was dropped; its reply is then
        // discarded.
        if (c->dropped)
            return;
        c->socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
        // Hands the bytes to the system now rather than on the next turn of the event loop.
        c->socket->flush();
    }
    void sendError(Conn* c, int id, const QString& text) {
        send(c, {{QStringLiteral("id"), id}, {QStringLiteral("error"), text}});
    }

    void countProtocolError() {
        std::lock_guard<std::mutex> lock(m_d->mutex);
        ++m_d->protocolErrors;
    }

    // Sends a request to its handler by "op". The id comes back in the reply so the client can
    // match the two, and it must be a JSON number; without one the error reply carries id 0.
    void handle(Conn* c, const QJsonObject& request) {
        const QString op = request.value(QStringLiteral("op")).toString();
        const int id = request.value(QStringLiteral("id")).toInt();
        if (!request.value(QStringLiteral("id")).isDouble()) {
            countProtocolError();
            sendError(c, id, QStringLiteral("request without id"));
            return;
        }
        if (op == QLatin1String("enumerate"))
            enumerate(c, id, request);
        else if (op == QLatin1String("open"))
            open(c, id, request);
        else if (op == QLatin1String("close"))
            close(c, id, request);
        else if (op == QLatin1String("write"))
            write(c, id, request, false);
        else if (op == QLatin1String("setFeature"))
            write(c, id, request, true);
        else if (op == QLatin1String("getFeature"))
            getFeature(c, id, request);
        else if (op == QLatin1String("read"))
            read(c, id, request);
        else if (op == QLatin1String("subscribe")) {
            // Covers events from now on. Keyboards that are already plugged in are not announced,
            // so a client finds those with enumerate.
            c->subscribed = true;
            send(c, {{QStringLiteral("id"), id}});
        } else {
            countProtocolError();
            sendError(c, id, QStringLiteral("unknown op"));
        }
    }

    void enumerate(Conn* c, int id, const QJsonObject& request) {
        // A missing or zero vid or pid matches every keyboard.
        const int vid = request.value(QStringLiteral("vid")).toInt();
        const int pid = request.value(QStringLiteral("pid")).toInt();
        QJsonArray devices;
        {
            std::lock_guard<std::mutex> lock(m_d->mutex);
            for (const KeyboardRuntime& k : m_d->keyboards) {
                if (!k.plugged || (vid != 0 && vid != k.spec.vendorId) ||
                    (pid != 0 && pid != k.spec.productId))
                    continue;
                for (const CollectionRuntime& col : k.collections) {
                    // One entry per collection, as each is opened by its own path. A negative
                    // interface number is reported as -1.
                    devices.append(QJsonObject{
                        {QStringLiteral("path"), col.path},
                        {QStringLiteral("vid"), k.spec.vendorId},
                        {QStringLiteral("pid"), k.spec.productId},
                        {QStringLiteral("release"), k.spec.release},
                        {QStringLiteral("usagePage"), col.spec.usagePage},
                        {QStringLiteral("usage"), col.spec.usage},
                        {QStringLiteral("interface"), qMax(-1, col.spec.interfaceNumber)}});
                }
            }
        }
        send(c, {{QStringLiteral("id"), id}, {QStringLiteral("devices"), devices}});
    }

    void open(Conn* c, int id, const QJsonObject& request) {
        const QString path = request.value(QStringLiteral("path")).toString();
        QJsonObject reply{{QStringLiteral("id"), id}};
        {
            std::lock_guard<std::mutex> lock(m_d->mutex);
            for (int k = 0; k < m_d->keyboards.size(); ++k) {
                KeyboardRuntime& kb = m_d->keyboards[k];
                if (!kb.plugged)
                    continue;
                for (int i = 0; i < kb.collections.size(); ++i) {
                    const CollectionRuntime& col = kb.collections[i];
                    // Event names and enumerated paths differ in letter case, so case must not
                    // decide a match.
                    if (col.path.compare(path, Qt::CaseInsensitive) != 0)
                        continue;
                    const int handle = m_d->nextHandle++;
                    HandleRuntime h;
                    h.keyboard = k;
                    h.collection = i;
                    // Lets dropConnection() find the handles this client left open.
                    h.owner = c;
                    m_d->handles.insert(handle, std::move(h));
                    ++kb.counters.opened;
                    reply.insert(QStringLiteral("handle"), handle);
                    reply.insert(QStringLiteral("inputLength"), qint64(col.spec.inputLength));
                    reply.insert(QStringLiteral("outputLength"), qint64(col.spec.outputLength));
                    reply.insert(QStringLiteral("featureLength"), qint64(col.spec.featureLength));
                    reply.insert(QStringLiteral("product"), kb.spec.product);
                    reply.insert(QStringLiteral("release"), kb.spec.release);
                    // Leaves only the inner loop; the "handle" key in the reply then tells the
                    // outer loop to stop too, and later tells success from failure.
                    break;
                }
                if (reply.contains(QStringLiteral("handle")))
                    break;
            }
        }
        if (reply.contains(QStringLiteral("handle")))
            send(c, reply);
        else
            sendError(c, id, QStringLiteral("no such device"));
    }

    void close(Conn* c, int id, const QJsonObject& request) {
        const int handle = request.value(QStringLiteral("handle")).toInt();
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(m_d->mutex);
            // Looks the handle up directly instead of through liveHandle(), so a handle whose
            // keyboard was unplugged can still be closed.
            const auto it = m_d->handles.find(handle);
            if (it != m_d->handles.end()) {
                known = true;
                ++m_d->keyboards[it->keyboard].counters.closed;
                m_d->handles.erase(it);
            }
        }
        if (known)
            send(c, {{QStringLiteral("id"), id}});
        else
            sendError(c, id, QStringLiteral("unknown handle"));
    }

    // Looks up a live handle; with the mutex held.
    HandleRuntime* liveHandle(int handle, QString* error) {
        // The result points into the handle table, so it may be used only while the mutex stays
        // held and no handle is added or removed. The error is set only when null is returned,
        // which tryFinishRead() relies on.
        const auto it = m_d->handles.find(handle);
        if (it == m_d->handles.end()) {
            *error = QStringLiteral("unknown handle");
            return nullptr;
        }
        if (it->gone) {
            *error = QStringLiteral("device removed");
            return nullptr;
        }
        return &*it;
    }

    // Serves both output reports and setFeature. Under the mutex it runs the report through the
    // keyboard model and queues or holds the answers; the reply, the listener and the waking of
    // reads follow once the mutex is free.
    void write(Conn* c, int id, const QJsonObject& request, bool feature) {
        const std::optional<QByteArray> data = bytesOf(request.value(QStringLiteral("data")));
        // The empty test also catches a "data" value that is missing or not a string.
        if (!data || data->isEmpty()) {
            countProtocolError();
            sendError(c, id, QStringLiteral("data is not a hex byte string"));
            return;
        }
        QString error;
        std::optional<ReceivedReport> recorded;
        std::function<void(const ReceivedReport&)> listener;
        std::optional<DelayedAnswer> delayed;
        // Stays at -1 when the handle is not usable or the collection has no such report, which
        // selects the error reply below.
        int written = -1;
        {
            std::lock_guard<std::mutex> lock(m_d->mutex);
            HandleRuntime* h = liveHandle(request.value(QStringLiteral("handle")).toInt(), &error);
            if (h) {
                KeyboardRuntime& kb = m_d->keyboards[h->keyboard];
                CollectionRuntime& col = kb.collections[h->collection];
                // Counted before the length check, so attempts on a collection without such a
                // report count too.
                ++(feature ? kb.counters.featureReports : kb.counters.outputReports);
                const quint32 length = feature ? col.spec.featureLength : col.spec.outputLength;
                if (length == 0) {
                    error = feature ? QStringLiteral("no feature report")
                                    : QStringLiteral("no output report");
                } else {
                    QByteArray report = *data;
                    // With an output length of 64, a 10-byte write becomes 64 bytes and the reply
                    // says 64 written. Longer writes are not cut, and feature reports pass at the
                    // size they came in.
                    if (!feature && report.size() < qsizetype(length))
                        report.resize(qsizetype(length), '\0'); // short writes are zero-padded
                    written = int(report.size());
                    // Runs under the mutex because the model works on the collection's state and
                    // the spec, which the setters can change from other threads.
                    const detail::Outcome outcome =
                        feature ? detail::handleSetFeature(kb.spec, col.spec, col.state, report)
                                : detail::handleOutputReport(kb.spec, col.spec, col.state, report);
                    if (outcome.malformed)
                        ++kb.counters.malformed;
                    if (outcome.codeQuery)
                        ++kb.counters.codeQueries;
                    if (outcome.audioModeQuery)
                        ++kb.counters.audioModeQueries;
                    // Only answers to these two queries are delayed, and only when there is
                    // something to send. Other input reports are queued at once.
                    if ((outcome.codeQuery || outcome.audioModeQuery) &&
                        kb.spec.answerDelayMs > 0 && !outcome.inputs.isEmpty()) {
                        ++kb.counters.heldAnswers;
                        delayed = {h->keyboard, h->collection, kb.spec.answerDelayMs,
                                   outcome.inputs};
                    } else {
                        for (const QByteArray& input : outcome.inputs)
                            queueInput(h->keyboard, h->collection, input);
                    }
                    if (outcome.report) {
                        m_d->record(*outcome.report, h->keyboard, h->collection);
                        // Copies of the report and the listener let both be used after the mutex
                        // is released, even if another thread clears the list or sets a new
                        // listener meanwhile.
                        recorded = m_d->reports.last();
                        listener = m_d->listener;
                    }
                }
            }
        }
        if (written < 0) {
            sendError(c, id, error);
            return;
        }
        // Sent before any waiting read is woken, so the writer sees its write confirmed ahead of
        // the listener call and the input reports queued here.
        send(c, {{QStringLiteral("id"), id}, {QStringLiteral("written"), written}});
        if (delayed) {
            // Later on this thread's own loop: the server goes on answering meanwhile.
            QTimer::singleShot(delayed->ms, this, [this, answer = *delayed] {
                {
                    // Handles are matched when the delay ends: one opened in the meantime gets the
                    // answer, one closed or unplugged does not.
                    std::lock_guard<std::mutex> lock(m_d->mutex);
                    --m_d->keyboards[answer.keyboard].counters.heldAnswers;
                    for (const QByteArray& input : answer.inputs)
                        queueInput(answer.keyboard, answer.collection, input);
                }
                wakeReads();
            });
        }
        if (recorded) {
            m_d->reportsChanged.notify_all();
            // Called without the mutex, so the listener may use methods such as reports(). It runs
            // on the server thread, and a slow listener holds up every client.
            if (listener)
                listener(*recorded);
        }
        wakeReads();
    }

public:
    // With the mutex held: one input report to every open handle of a collection.
    void queueInput(int keyboard, int collection, const QByteArray& report) {
        // Touches only shared state and no socket, so it may be called from any thread that holds
        // the mutex. The caller must have wakeReads() run on the server thread afterwards, or a
        // waiting read will not notice the report before its time-out.
        for (HandleRuntime& h : m_d->handles) {
            if (h.keyboard != keyboard || h.collection != collection || h.gone)
                continue;
            h.inputs.push_back(report);
            // A 65th unread report pushes out the first, so a slow reader keeps the newest 64.
            while (h.inputs.size() > kMaxQueuedInputs)
                h.inputs.pop_front();
        }
    }

private:
    void getFeature(Conn* c, int id, const QJsonObject& request) {
        // The client sends its buffer as hex, and the model gets those bytes to work out the
        // answer.
        const std::optional<QByteArray> buffer = bytesOf(request.value(QStringLiteral("data")));
        if (!buffer || buffer->isEmpty()) {
            countProtocolError();
            sendError(c, id, QStringLiteral("data is not a hex byte string"));
            return;
        }
        QString error;
        std::optional<QByteArray> answer;
        {
            std::lock_guard<std::mutex> lock(m_d->mutex);
            HandleRuntime* h = liveHandle(request.value(QStringLiteral("handle")).toInt(), &error);
            if (h) {
                KeyboardRuntime& kb = m_d->keyboards[h->keyboard];
                CollectionRuntime& col = kb.collections[h->collection];
                // Shared with setFeature, so the counter covers both directions.
                ++kb.counters.featureReports;
                answer = detail::handleGetFeature(kb.spec, col.spec, col.state, *buffer);
                // Separates a model that gave no answer from a handle that could not be used,
                // whose error is already set.
                if (!answer)
                    error = QStringLiteral("no answer");
            }
        }
        if (!answer)
            sendError(c, id, error);
        else
            send(c, {{QStringLiteral("id"), id}, {QStringLiteral("data"), hexOf(*answer)}});
    }

    void read(Conn* c, int id, const QJsonObject& request) {
        PendingRead pending;
        pending.id = id;
        pending.handle = request.value(QStringLiteral("handle")).toInt();
        // A negative or missing "max" counts as 0; such a read still takes a report from the queue
        // but returns no bytes.
        pending.max = qMax<qint64>(0, request.value(QStringLiteral("max")).toInteger());
        const int timeout = request.value(QStringLiteral("timeout")).toInt();
        // Stored before the first try, because tryFinishRead() works on the pending read.
        c->pending = pending;
        // A time-out of 0, also the value when it is missing, answers at once, with empty data if
        // nothing is queued. Resuming is not needed, since pump() goes on with its loop by itself.
        if (tryFinishRead(c, timeout == 0, false))
            return;
        // 500 waits 500 ms, while -1 and 90000 both wait 60000 ms.
        c->timer->start(timeout < 0 ? kLongestReadMs : qMin(timeout, kLongestReadMs));
    }

    // Answers the pending read when it can (or must, on time-out). True when answered.
    // `resume`: go on with the requests queued behind it (not needed inside pump()).
    bool tryFinishRead(Conn* c, bool timedOut, bool resume) {
        if (!c->pending)
            return false;
        // Copied because the pending entry is cleared before the reply is sent.
        const PendingRead p = *c->pending;
        QString error;
        std::optional<QByteArray> data;
        {
            std::lock_guard<std::mutex> lock(m_d->mutex);
            HandleRuntime* h = liveHandle(p.handle, &error);
            if (h && !h->inputs.empty()) {
                QByteArray report = h->inputs.front();
                h->inputs.pop_front();
                // The bytes 00 01 02 are delivered as 01 02, and only then is the result cut to
                // the client's limit. What is cut off is lost, as the report has left the queue.
                if (!report.isEmpty() && report.at(0) == 0)
                    report.remove(0, 1); // as hidapi delivers reports without ids
                data = report.left(p.max);
            } else if (h && timedOut) {
                // A time-out is not an error: the client gets a reply with empty data.
                data = QByteArray();
            }
        }
        // With a live handle, nothing queued and no time-out, the read stays pending and its timer
        // keeps running.
        if (!data && error.isEmpty())
            return false; // keep waiting
        c->pending.reset();
        // Otherwise the old timer could fire during a later read on this connection and end it too
        // early.
        c->timer->stop();
        if (data)
            send(c, {{QStringLiteral("id"), p.id}, {QStringLiteral("data"), hexOf(*data)}});
        else
            sendError(c, p.id, error);
        if (!resume)
            return true;
        // Requests that arrived behind the read are handled next, but not from inside a
        // caller that is walking the connection list.
        QMetaObject::invokeMethod(
            this,
            [this, socket = QPointer<QLocalSocket>(c->socket)] {
                // The QPointer is null once the socket is deleted, so a new socket at the same
                // address is not mistaken for it. The lookup covers a socket that was dropped but
                // not yet deleted.
                if (Conn* conn = socket ? m_conns.value(socket) : nullptr)
                    pump(conn);
            },
            Qt::QueuedConnection);
        return true;
    }

    // Owned by the server object, which ends the thread and deletes the worker before freeing it.
    VirtualKeyboardServer::Impl* m_d;
    QLocalServer* m_server = nullptr;
    // Open connections by socket. A record leaves this table when its socket disconnects and then
    // waits in m_dropped.
    QHash<QLocalSocket*, Conn*> m_conns;
    QList<Conn*> m_dropped; // closed, freed once no handler holds them
};

// ---- public API ----

KeyboardSpec KeyboardSpec::cable(const QString& code) {
    KeyboardSpec spec;
    spec.code = code;
    spec.collections = {
        CollectionSpec{0, 1, 0x0001, 0x0006, 9, 2, 0, 0},            // boot keyboard
        CollectionSpec{1, 1, 0x000C, 0x0001, 3, 0, 0, 0},            // consumer keys
        CollectionSpec{1, 2, 0xFF00, 0x0001, 64, 64, kFrameSize, 0}, // lighting
    };
    return spec;
}

KeyboardSpec KeyboardSpec::wireless(const QString& code) {
    KeyboardSpec spec;
    spec.code = code;
    // Only the product id and name differ from the defaults here, besides the collections.
    spec.productId = 0x0008;
    spec.product = QStringLiteral("Tovix 2.4G Receiver");
    spec.collections = {
        CollectionSpec{0, 1, 0x0001, 0x0006, 9, 2, 0, 0},
        CollectionSpec{1, 1, 0xFF00, 0x0001, 20, 20, 0, 0},
    };
    return spec;
}

Rgb ReceivedReport::led(int k) const {
    // A single-colour report stores its colour once, so every index, even one out of range, gives
    // that colour. Otherwise an index outside the list gives a default Rgb.
    if (kind == ReportKind::SingleColour || (kind == ReportKind::CableFrame && singleColour))
        return leds.isEmpty() ? Rgb{} : leds.first();
    return k >= 0 && k < leds.size() ? leds[k] : Rgb{};
}

QByteArray ReceivedReport::frame() const {
    // The first 8 bytes stay zero in both cases, so frames compare by their content and not by the
    // header that was sent.
    QByteArray frame(kFrameSize, '\0');
    if (kind == ReportKind::CableFrame && !raw.isEmpty() && raw.first().size() >= kFrameSize) {
        frame.replace(8, kFrameSize - 8, raw.first().mid(8, kFrameSize - 8));
        return frame;
    }
    // Rebuilds the frame from the colours when no full raw frame exists. LED 2 lands in bytes 14,
    // 15 and 16; the bound tests the last of the three, so no colour is written in part.
    for (int k = 0; k < leds.size() && 10 + 3 * k < kFrameSize; ++k) {
        frame[8 + 3 * k] = char(leds[k].r);
        frame[9 + 3 * k] = char(leds[k].g);
        frame[10 + 3 * k] = char(leds[k].b);
    }
    if (kind == ReportKind::SingleColour)
        frame[519] = char(0xFF);
    return frame;
}

VirtualKeyboardServer::VirtualKeyboardServer() : d(std::make_unique<Impl>()) {}

VirtualKeyboardServer::~VirtualKeyboardServer() {
    // The worker points into Impl, so the thread must have ended before Impl is freed.
    stop();
}

// Starts the thread and blocks until the socket is listening or has failed, so on return a client
// can connect at once. The error pointer may be null.
bool VirtualKeyboardServer::start(const QString& socketPath, QString* error) {
    if (d->thread.isRunning()) {
        if (error)
            *error = QStringLiteral("already running");
        return false;
    }
    Worker* worker = new Worker(d.get());
    d->worker = worker;
    // The loop ends from inside: a wake-up posted from here after the loop was told to end
    // would race with the thread closing its event descriptors.
    d->thread.startEventLoop([worker] {
        // The thread that asks for the stop. It is blocked until the lambda below has run, so the
        // worker can be handed over to it.
        QThread* caller = QThread::currentThread();
        QMetaObject::invokeMethod(
            worker,
            [worker, caller] {
                worker->shutDown();
                // An object can only be moved away by the thread it lives in, so this happens
                // here. Afterwards stop() may delete the worker on its own thread.
                worker->moveToThread(caller);
                QThread::currentThread()->quit();
            },
            Qt::BlockingQueuedConnection);
    });
    // From here on, calls invoked on the worker run on the server thread.
    worker->moveToThread(d->thread.qthread());
    // Wait until the thread's event dispatcher exists, through a lock the thread sanitizer
    // can see (Qt's and GLib's own are invisible to it).
    std::promise<void> ready;
    // The lambda refers to a local promise, which is why the wait right after it must not be left
    // out.
    QMetaObject::invokeMethod(
        worker, [&ready] { ready.set_value(); }, Qt::QueuedConnection);
    ready.get_future().wait();
    bool ok = false;
    QString reason;
    // The blocking call makes it possible to use the local variables by reference and gives the
    // result before the next line.
    QMetaObject::invokeMethod(
        d->worker, [&] { ok = d->worker->listen(socketPath, &reason); },
        Qt::BlockingQueuedConnection);
    if (!ok) {
        // Ends the thread again and clears the worker, so a later start() can try once more.
        stop();
        if (error)
            *error = reason;
        return false;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    d->socketPath = socketPath;
    return true;
}

void VirtualKeyboardServer::stop() {
    // Makes a second stop, or one without a start, do nothing.
    if (!d->worker)
        return;
    // Must come before the delete: it closes the connections and moves the worker to this thread.
    d->thread.stop();
    delete d->worker;
    d->worker = nullptr;
    // Only handles and the socket path are cleared. Keyboards, counters and reports stay, so a
    // restarted server offers the same keyboards, and handles ended this way do not count as
    // closed.
    std::lock_guard<std::mutex> lock(d->mutex);
    for (HandleRuntime& h : d->handles)
        h.gone = true;
    d->handles.clear();
    d->socketPath.clear();
}

bool VirtualKeyboardServer::isRunning() const {
    return d->worker != nullptr;
}

QString VirtualKeyboardServer::socketPath() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->socketPath;
}

// Builds the Windows-style device path and event name of each collection and returns the
// keyboard's index, which the other methods take. It works with or without a running server.
int VirtualKeyboardServer::addKeyboard(const KeyboardSpec& spec, bool plugged) {
    int index = 0;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        index = int(d->keyboards.size());
        KeyboardRuntime kb;
        kb.spec = spec;
        for (const CollectionSpec& c : spec.collections) {
            // The collection counts itself, so a value above 1 means it shares its interface with
            // another.
            int siblings = 0;
            for (const CollectionSpec& other : spec.collections)
                siblings += other.interfaceNumber == c.interfaceNumber ? 1 : 0;
            // Keeps the paths of identical keyboards apart unless the spec sets its own value.
            // Keyboard 1 with interface 1 gets 0x2f1c3d4 + 0x1000 + 1 = 0x2f1d3d5.
            const quint32 instance = c.instance ? c.instance
                                                : 0x2f1c3d4u + quint32(index) * 0x1000u +
                                                      quint32(qMax(0, c.interfaceNumber));
            // Two hex digits: interface 1 gives "&mi_01" and 10 gives "&mi_0a". A negative number
            // means the part is left out.
            const QString mi =
                c.interfaceNumber >= 0
                    ? QStringLiteral("&mi_%1").arg(c.interfaceNumber, 2, 16, QLatin1Char('0'))
                    : QString();
            // Added only when the interface has several collections, in decimal: number 2 gives
            // "&col02".
            const QString col = siblings > 1 ? QStringLiteral("&col%1").arg(c.collectionNumber, 2,
                                                                            10, QLatin1Char('0'))
                                             : QString();
            // The last group counts from zero, so collection 2 on interface 1 of keyboard 0 ends
            // in "#7&2f1c3d5&0&0001#".
            const QString tail = QStringLiteral("#7&%1&0&%2#")
                                     .arg(instance, 0, 16)
                                     .arg(qMax(0, c.collectionNumber - 1), 4, 10, QLatin1Char('0'));
            const QString ids = QStringLiteral("vid_%1&pid_%2")
                                    .arg(spec.vendorId, 4, 16, QLatin1Char('0'))
                                    .arg(spec.productId, 4, 16, QLatin1Char('0'));
            CollectionRuntime runtime;
            runtime.spec = c;
            runtime.path = QStringLiteral("\\\\?\\hid#") + ids + mi + col + tail +
                           QStringLiteral("{4d1e55b2-f16f-11cf-88cb-001111000030}");
            // The same parts in upper case, except that "&Col" keeps its small letters: mid(4)
            // drops "&col" from "&col02" and leaves "02". It also ends in another class GUID than
            // the path.
            runtime.interfaceName =
                (QStringLiteral("\\\\?\\HID#") + ids.toUpper() + mi.toUpper() +
                 (col.isEmpty() ? QString() : QStringLiteral("&Col") + col.mid(4)) +
                 tail.toUpper()) +
                QStringLiteral("{884b96c3-56ef-11d1-bc8c-00a0c91405dd}");
            kb.collections.append(runtime);
        }
        d->keyboards.append(std::move(kb));
    }
    // Outside the block above, because plug() takes the mutex itself.
    if (plugged)
        plug(index);
    return index;
}

bool VirtualKeyboardServer::plug(int keyboard) {
    QList<QByteArray> lines;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (keyboard < 0 || keyboard >= d->keyboards.size())
            return false;
        KeyboardRuntime& kb = d->keyboards[keyboard];
        // Plugging in twice succeeds without a second arrival event.
        if (kb.plugged)
            return true;
        kb.plugged = true;
        // The keyboard starts afresh, as after a power cycle. Handles from before the unplugging
        // stay dead, so clients must open it again.
        for (CollectionRuntime& c : kb.collections)
            c.state = {};
        lines = d->eventLines(keyboard, "arrival");
    }
    // Sockets may only be used on their own thread, so the lines are copied and written there.
    // Without a running server no event is sent.
    if (d->worker)
        QMetaObject::invokeMethod(
            d->worker, [w = d->worker, lines] { w->broadcast(lines); }, Qt::QueuedConnection);
    return true;
}

bool VirtualKeyboardServer::unplug(int keyboard) {
    QList<QByteArray> lines;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (keyboard < 0 || keyboard >= d->keyboards.size())
            return false;
        KeyboardRuntime& kb = d->keyboards[keyboard];
        if (!kb.plugged)
            return true;
        kb.plugged = false;
        for (HandleRuntime& h : d->handles) {
            if (h.keyboard == keyboard) {
                // The handle stays in the table so that its client gets "device removed" instead
                // of "unknown handle" and can still close it.
                h.gone = true;
                h.inputs.clear();
            }
        }
        lines = d->eventLines(keyboard, "removal");
    }
    if (d->worker)
        QMetaObject::invokeMethod(
            d->worker,
            [w = d->worker, lines] {
                // The removal event is written before the waiting reads are failed here, so a
                // subscriber learns the reason first.
                w->broadcast(lines);
                w->wakeReads();
            },
            Qt::QueuedConnection);
    return true;
}

int VirtualKeyboardServer::keyboardCount() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->keyboards.size());
}

QStringList VirtualKeyboardServer::collectionPaths(int keyboard) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    QStringList paths;
    // An unknown index gives an empty list; a known keyboard is listed even while unplugged.
    if (keyboard >= 0 && keyboard < d->keyboards.size()) {
        for (const CollectionRuntime& c : d->keyboards[keyboard].collections)
            paths.append(c.path);
    }
    return paths;
}

QString VirtualKeyboardServer::interfaceName(int keyboard, int collection) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (keyboard < 0 || keyboard >= d->keyboards.size() || collection < 0 ||
        collection >= d->keyboards[keyboard].collections.size())
        return QString();
    return d->keyboards[keyboard].collections[collection].interfaceName;
}

void VirtualKeyboardServer::setAnswersQueries(int keyboard, bool answers) {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Changes the keyboard's own copy of the spec, so it holds for later requests; an unknown
    // index is ignored.
    if (keyboard >= 0 && keyboard < d->keyboards.size())
        d->keyboards[keyboard].spec.answersQueries = answers;
}

void VirtualKeyboardServer::setAnswerDelay(int keyboard, int ms) {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Negative values become 0, which means answers are queued at once. Answers already held keep
    // the delay they were given.
    if (keyboard >= 0 && keyboard < d->keyboards.size())
        d->keyboards[keyboard].spec.answerDelayMs = qMax(0, ms);
}

void VirtualKeyboardServer::setAudioMode(int keyboard, quint8 mode, quint8 side) {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (keyboard >= 0 && keyboard < d->keyboards.size()) {
        // Takes effect for the next report the model handles; no input report is queued to
        // announce the change.
        d->keyboards[keyboard].spec.audioMode = mode;
        d->keyboards[keyboard].spec.sideMode = side;
    }
}

void VirtualKeyboardServer::injectInputReport(int keyboard, int collection,
                                              const QByteArray& report) {
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Without a running server there are no open handles to receive the report, so it is
        // dropped.
        if (keyboard < 0 || keyboard >= d->keyboards.size() || !d->worker)
            return;
        d->worker->queueInput(keyboard, collection, report);
    }
    // Posted after the mutex is released: wakeReads() locks it and must run on the server thread.
    QMetaObject::invokeMethod(
        d->worker, [w = d->worker] { w->wakeReads(); }, Qt::QueuedConnection);
}

QList<ReceivedReport> VirtualKeyboardServer::reports() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->reports;
}

QList<ReceivedReport> VirtualKeyboardServer::takeReports() {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Fetches and empties the list under one lock; calling reports() and then clearReports() could
    // lose a report that arrives in between.
    return std::exchange(d->reports, {});
}

void VirtualKeyboardServer::clearReports() {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->reports.clear();
}

void VirtualKeyboardServer::setReportLimit(int limit) {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Not below 1, because write() reads back the last report right after recording it.
    d->reportLimit = qMax(1, limit);
    while (d->reports.size() > d->reportLimit)
        d->reports.removeFirst();
}

bool VirtualKeyboardServer::waitForReports(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(d->mutex);
    // Counts the reports held now, not all that ever arrived, so a count above the report limit is
    // not reached and takeReports() starts the count again. It returns at once when enough are
    // there, and the mutex is free while it waits.
    return d->reportsChanged.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)),
                                      [&] { return d->reports.size() >= count; });
}

KeyboardCounters VirtualKeyboardServer::counters(int keyboard) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    // A copy taken at one moment; an unknown index gives counters at their defaults.
    return keyboard >= 0 && keyboard < d->keyboards.size() ? d->keyboards[keyboard].counters
                                                           : KeyboardCounters{};
}

int VirtualKeyboardServer::openHandleCount(int keyboard, int collection) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    int n = 0;
    for (const HandleRuntime& h : d->handles)
        n += (h.keyboard == keyboard && h.collection == collection && !h.gone) ? 1 : 0;
    return n;
}

int VirtualKeyboardServer::protocolErrors() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->protocolErrors;
}

void VirtualKeyboardServer::setReportListener(std::function<void(const ReceivedReport&)> listener) {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Holds for reports recorded from now on; a call already under way on the server thread still
    // uses the former listener. An empty function turns the calls off.
    d->listener = std::move(listener);
}

} // namespace korvelin::vkbd
