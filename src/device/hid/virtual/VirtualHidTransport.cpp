/*
 * Lists and opens HID collections by trading newline-ended JSON with a peer on a Unix stream
 * socket. A Channel owns the descriptor, numbers its requests and holds received bytes until a
 * line is complete; open() hands its Channel to a VirtualConnection, which turns HID calls into
 * requests for the handle the peer gave. Writes and feature sends use a hand-built line, the other
 * requests Qt's JSON classes. A time-out or socket failure closes the Channel for good, while an
 * error sent by the peer fails just that request. Nothing here locks, so calls on one connection
 * must not overlap.
 */
#include "device/hid/virtual/VirtualHidTransport.h"

#include "device/hid/virtual/DevicePath.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvelin {

namespace {

constexpr int kMaxLineBytes = 1 << 20; // a reply line longer than this is a broken peer

void appendNumber(QByteArray& line, int value) {
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%d", value);
    line.append(digits, n);
}

// A decimal number at `at` (no sign, no leading zero but "0"); its end, or -1.
qsizetype readNumber(QByteArrayView line, qsizetype at, int* value) {
    qsizetype end = at;
    qint64 number = 0;
    // Nine digits at most keep the value at 999999999 or below, which fits an int. A tenth digit
    // stays unread, so the caller finds it where it expects punctuation and turns the line down.
    while (end < line.size() && line[end] >= '0' && line[end] <= '9' && end - at < 9) {
        number = number * 10 + (line[end] - '0');
        ++end;
    }
    // end == at is tested first, since at may then be the end of the line, where line[at] must not
    // be read. "007" is refused here, "0" passes.
    if (end == at || (line[at] == '0' && end - at > 1))
        return -1;
    *value = int(number);
    return end;
}

// One connection to the virtual keyboard: a request goes out as one line, its reply is
// the next line carrying the same id (event lines are skipped).
class Channel {
public:
    ~Channel() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connectTo(const QString& socketPath, QString* error) {
        const QByteArray path = socketPath.toLocal8Bit();
        sockaddr_un address{};
        // The >= keeps one byte of the zeroed sun_path free for the terminating NUL: with the 108
        // bytes Linux has, the longest path accepted is 107 bytes.
        if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path)) {
            *error = QStringLiteral("socket path unusable: %1").arg(socketPath);
            return false;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), path.size());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 ||
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            *error = QStringLiteral("connect %1: %2")
                         .arg(socketPath, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }

    // Sends the message under a fresh id and waits for the line that carries it. An empty result
    // means failure with the reason in *error, which must not be null because it is written
    // without a check.
    std::optional<QJsonObject> request(QJsonObject message, int timeoutMs, QString* error) {
        if (m_fd < 0) {
            *error = QStringLiteral("virtual keyboard connection closed");
            return std::nullopt;
        }
        const int id = ++m_nextId;
        message.insert(QStringLiteral("id"), id);
        QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
        line.append('\n');
        if (!sendAll(line, error)) {
            // After a failed send the peer may hold half a line, and the next request would be
            // glued to it, so the connection is closed.
            shutDown();
            return std::nullopt;
        }
        return awaitReply(id, QDeadlineTimer(timeoutMs), error);
    }

    // A "write" or "setFeature" of `data`: the request line as QJsonDocument writes it (keys
    // in order), made without one; returns the reply's "written", -1 on failure. A frame
    // goes out this way 33 times a second, where building and parsing JSON objects cost
    // more than the write itself.
    int requestWrite(const char* op, int handle, const unsigned char* data, size_t length,
                     int timeoutMs, QString* error) {
        if (m_fd < 0) {
            *error = QStringLiteral("virtual keyboard connection closed");
            return -1;
        }
        const int id = ++m_nextId;
        m_line = virtualWriteRequestLine(op, handle, id, data, length, std::move(m_line));
        if (!sendAll(m_line, error)) {
            shutDown();
            return -1;
        }
        const QDeadlineTimer deadline(timeoutMs);
        // The usual answer {"id":N,"written":M} is read as it stands; anything else (an
        // event first, an error) goes through the JSON reader.
        const std::optional<QByteArray> reply = readLine(deadline, error);
        if (!reply)
            return -1;
        // Zero is a valid count, hence >= 0; -1 says only that the line is not in the short form,
        // not that the write failed.
        if (const int written = virtualWrittenReply(*reply, id); written >= 0)
            return written;
        QJsonObject object;
        Answer answer = replyFor(*reply, id, &object, error);
        // The line was an event or carried another id. The same deadline is passed on, so skipped
        // lines do not restart the caller's wait.
        if (answer == Answer::NotIt) {
            std::optional<QJsonObject> later = awaitReply(id, deadline, error);
            if (!later)
                return -1;
            object = *later;
            answer = Answer::Reply;
        }
        if (answer != Answer::Reply)
            return -1;
        const int n = object.value(QStringLiteral("written")).toInt(-1);
        if (n < 0)
            *error = QStringLiteral("reply without written");
        return n;
    }

private:
    std::optional<QJsonObject> awaitReply(int id, const QDeadlineTimer& deadline, QString* error) {
        for (;;) {
            const std::optional<QByteArray> reply = readLine(deadline, error);
            if (!reply)
                return std::nullopt;
            QJsonObject object;
            switch (replyFor(*reply, id, &object, error)) {
            case Answer::Reply:
                return object;
            case Answer::Error:
                return std::nullopt;
            case Answer::NotIt:
                break;
            }
        }
    }

    enum class Answer { NotIt, Reply, Error };
    // Whether `line` answers request `id`: NotIt for another line (an event, another id,
    // noise); Error with the request's error in `error`.
    static Answer replyFor(const QByteArray& line, int id, QJsonObject* reply, QString* error) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (!object.contains(QStringLiteral("id")))
            return Answer::NotIt; // an event, or noise
        // Ids start at 1 because m_nextId is incremented before use, so an id that is not a
        // number, read as 0 by toInt, matches no request.
        if (object.value(QStringLiteral("id")).toInt() != id)
            return Answer::NotIt; // not the reply to this request
        if (object.contains(QStringLiteral("error"))) {
            *error = object.value(QStringLiteral("error")).toString();
            return Answer::Error;
        }
        *reply = object;
        return Answer::Reply;
    }

    bool sendAll(const QByteArray& data, QString* error) {
        qsizetype sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE,
            // which by default would end the process.
            const ssize_t n =
                ::send(m_fd, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *error = QStringLiteral("virtual keyboard gone: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)));
                return false;
            }
            sent += n;
        }
        return true;
    }

    // Returns one line without its newline. Bytes after it stay in m_buffer for the next call, so
    // two lines received in one chunk are both delivered without a second poll.
    std::optional<QByteArray> readLine(const QDeadlineTimer& deadline, QString* error) {
        for (;;) {
            const qsizetype end = m_buffer.indexOf('\n');
            if (end >= 0) {
                QByteArray line = m_buffer.left(end);
                m_buffer.remove(0, end + 1);
                return line;
            }
            if (m_buffer.size() > kMaxLineBytes) {
                *error = QStringLiteral("virtual keyboard sent an overlong line");
                shutDown();
                return std::nullopt;
            }
            pollfd p{m_fd, POLLIN, 0};
            const int wait = int(qMin<qint64>(deadline.remainingTime(), 60000));
            const int ready = ::poll(&p, 1, wait);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                // A peer that stays silent this long is hung: give the connection up, so
                // that the requests after this one fail at once instead of waiting too.
                *error = QStringLiteral("virtual keyboard did not answer");
                shutDown();
                return std::nullopt;
            }
            char chunk[4096];
            // A failed poll takes the same way out as a failed recv. A peer that hung up also
            // makes poll return, and recv then gives 0, which ends in the branch for a lost
            // connection.
            const ssize_t n = ready < 0 ? -1 : ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *error = QStringLiteral("virtual keyboard gone");
                shutDown();
                return std::nullopt;
            }
            m_buffer.append(chunk, n);
        }
    }

    // Setting m_fd to -1 makes later requests fail at their first check and keeps the destructor
    // from closing a descriptor number that may belong to something else by then. Buffered bytes
    // go too, as they belong to a dialogue that is over.
    void shutDown() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }

    int m_fd = -1;
    int m_nextId = 0;
    QByteArray m_buffer;
    QByteArray m_line; // the last write request; its capacity is kept
};

} // namespace

// For the bytes 06 ff with handle 3, id 5 and op "write" the line is
// {"data":"06ff","handle":3,"id":5,"op":"write"}. QJsonObject sorts its keys, so this alphabetical
// order must stay if the output is to match. op is copied without escaping, so it must not hold
// quotes or backslashes.
QByteArray virtualWriteRequestLine(const char* op, int handle, int id, const unsigned char* data,
                                   std::size_t length, QByteArray line) {
    static constexpr char kDigits[] = "0123456789abcdef";
    line.clear();
    line.append("{\"data\":\"");
    const qsizetype hexAt = line.size();
    line.resize(hexAt + qsizetype(2 * length));
    char* out = line.data() + hexAt;
    for (std::size_t i = 0; i < length; ++i) {
        *out++ = kDigits[data[i] >> 4];
        *out++ = kDigits[data[i] & 0xF];
    }
    line.append("\",\"handle\":");
    appendNumber(line, handle);
    line.append(",\"id\":");
    appendNumber(line, id);
    line.append(",\"op\":\"").append(op).append("\"}\n");
    return line;
}

// Traced for {"id":7,"written":520} and id 7: the head ends at 6, the id at 7, the key at 18 and
// the number at 21, where the closing brace must be the last of 22 characters. A space, a further
// key or a ten-digit number gives -1 and leaves the line to the JSON reader.
int virtualWrittenReply(QByteArrayView line, int id) {
    constexpr QByteArrayView kHead("{\"id\":");
    constexpr QByteArrayView kWritten(",\"written\":");
    if (!line.startsWith(kHead))
        return -1;
    int replyId = -1;
    qsizetype at = readNumber(line, kHead.size(), &replyId);
    if (at < 0 || replyId != id || !line.sliced(at).startsWith(kWritten))
        return -1;
    int written = -1;
    at = readNumber(line, at + kWritten.size(), &written);
    if (at < 0 || at + 1 != line.size() || line[at] != '}')
        return -1;
    return written;
}

namespace {

QString hex(const unsigned char* data, size_t length) {
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(length)).toHex());
}

class VirtualConnection : public HidConnection {
public:
    VirtualConnection(std::unique_ptr<Channel> channel, int handle)
        : m_channel(std::move(channel)), m_handle(handle) {}
    // Tells the peer to drop the handle and gives it about 500 ms to reply; on a channel already
    // closed the request returns at once. The outcome is ignored because m_channel is destroyed
    // right after this body, which closes the socket anyway.
    ~VirtualConnection() override {
        QString ignored;
        m_channel->request(
            {{QStringLiteral("op"), QStringLiteral("close")}, {QStringLiteral("handle"), m_handle}},
            500, &ignored);
    }

    int write(const unsigned char* data, size_t length) override {
        return m_channel->requestWrite("write", m_handle, data, length,
                                       VirtualHidTransport::kReplyGraceMs, &m_error);
    }

    int read(unsigned char* data, size_t length, int timeoutMs) override {
        const int wait = timeoutMs < 0 ? 60000 : timeoutMs;
        // The peer is told the time-out so that it can end the wait itself. The local wait is
        // longer, 100 + 3000 = 3100 ms for a 100 ms read, because running out of it closes the
        // channel and with it this connection.
        const auto reply = call({{QStringLiteral("op"), QStringLiteral("read")},
                                 {QStringLiteral("handle"), m_handle},
                                 {QStringLiteral("max"), qint64(length)},
                                 {QStringLiteral("timeout"), timeoutMs}},
                                wait + VirtualHidTransport::kReplyGraceMs);
        return copyData(reply, data, length);
    }

    int sendFeature(const unsigned char* data, size_t length) override {
        return m_channel->requestWrite("setFeature", m_handle, data, length,
                                       VirtualHidTransport::kReplyGraceMs, &m_error);
    }

    // The buffer is both input and output: its whole length goes out as hex, then the reply's
    // bytes overwrite it from the start.
    int getFeature(unsigned char* data, size_t length) override {
        const auto reply = call({{QStringLiteral("op"), QStringLiteral("getFeature")},
                                 {QStringLiteral("handle"), m_handle},
                                 {QStringLiteral("data"), hex(data, length)}},
                                VirtualHidTransport::kReplyGraceMs);
        return copyData(reply, data, length);
    }

    QString lastError() const override { return m_error; }

    // The reply's "data" bytes into the caller's buffer, cut to its length; -1 without a reply.
    static int copyData(const std::optional<QJsonObject>& reply, unsigned char* data,
                        size_t length) {
        if (!reply)
            return -1;
        // A reply without "data" becomes an empty array and so a result of 0, not -1. If 20 bytes
        // come back for a 64-byte buffer, 20 are copied and the other 44 keep what they held.
        const QByteArray bytes =
            QByteArray::fromHex(reply->value(QStringLiteral("data")).toString().toLatin1());
        const size_t n = qMin<size_t>(length, size_t(bytes.size()));
        if (n > 0)
            std::memcpy(data, bytes.constData(), n);
        return int(n);
    }

private:
    std::optional<QJsonObject> call(const QJsonObject& message, int timeoutMs) {
        return m_channel->request(message, timeoutMs, &m_error);
    }
    int countReply(const std::optional<QJsonObject>& reply, const QString& field) {
        if (!reply)
            return -1;
        const int n = reply->value(field).toInt(-1);
        if (n < 0)
            m_error = QStringLiteral("reply without %1").arg(field);
        return n;
    }

    std::unique_ptr<Channel> m_channel;
    int m_handle;
    // Text of the latest failure; a successful call does not clear it, so it means something only
    // right after a -1.
    QString m_error;
};

} // namespace

VirtualHidTransport::VirtualHidTransport(QString socketPath)
    : m_socketPath(std::move(socketPath)) {}

bool VirtualHidTransport::init() {
    return !m_socketPath.isEmpty();
}

// An unreachable peer and a failed request both give an empty list, the same as no keyboard
// present; the error text is dropped.
QList<HidDeviceInfo> VirtualHidTransport::enumerate(quint16 vendorId, quint16 productId) {
    QList<HidDeviceInfo> list;
    Channel channel;
    QString error;
    if (!channel.connectTo(m_socketPath, &error))
        return list;
    const auto reply = channel.request({{QStringLiteral("op"), QStringLiteral("enumerate")},
                                        {QStringLiteral("vid"), int(vendorId)},
                                        {QStringLiteral("pid"), int(productId)}},
                                       kReplyGraceMs, &error);
    if (!reply)
        return list;
    for (const QJsonValue& value : reply->value(QStringLiteral("devices")).toArray()) {
        const QJsonObject d = value.toObject();
        HidDeviceInfo info;
        info.path = d.value(QStringLiteral("path")).toString();
        if (info.path.isEmpty())
            continue;
        info.vendorId = quint16(d.value(QStringLiteral("vid")).toInt());
        info.productId = quint16(d.value(QStringLiteral("pid")).toInt());
        info.releaseNumber = quint16(d.value(QStringLiteral("release")).toInt());
        info.usagePage = quint16(d.value(QStringLiteral("usagePage")).toInt());
        info.usage = quint16(d.value(QStringLiteral("usage")).toInt());
        info.interfaceNumber = d.value(QStringLiteral("interface")).toInt(-1);
        // The usage page is enough to leave a collection alone; the lengths come with open.
        info.lighting =
            isVendorUsagePage(info.usagePage) ? HidLightingFit::Unknown : HidLightingFit::Refused;
        list.append(info);
    }
    return list;
}

HidOpenedCollection VirtualHidTransport::open(const QString& path, QString* error) {
    HidOpenedCollection opened;
    // The caller's error may be null but Channel writes through its pointer unchecked, so the text
    // lands here first.
    QString reason;
    auto channel = std::make_unique<Channel>();
    if (!channel->connectTo(m_socketPath, &reason)) {
        if (error)
            *error = reason;
        return opened;
    }
    const auto reply = channel->request(
        {{QStringLiteral("op"), QStringLiteral("open")}, {QStringLiteral("path"), path}},
        kReplyGraceMs, &reason);
    if (!reply) {
        if (error)
            *error = reason;
        return opened;
    }
    // Clamps before narrowing: -5 becomes 0 and 4294967296 becomes 4294967295, where a plain cast
    // would wrap the latter to 0. A missing field also reads as 0.
    const auto length = [&](const char* key) {
        const qint64 v = reply->value(QLatin1String(key)).toInteger(0);
        return quint32(qBound<qint64>(0, v, 0xFFFFFFFF));
    };
    opened.lengths.input = length("inputLength");
    opened.lengths.output = length("outputLength");
    opened.lengths.feature = length("featureLength");
    opened.product = reply->value(QStringLiteral("product")).toString();
    opened.releaseNumber = quint16(reply->value(QStringLiteral("release")).toInt());
    opened.instanceNumber = instanceNumberFromPath(path);
    idsFromPath(path, &opened.pathVid, &opened.pathPid);
    opened.connection = std::make_unique<VirtualConnection>(
        std::move(channel), reply->value(QStringLiteral("handle")).toInt());
    return opened;
}

quint32 VirtualHidTransport::instanceNumber(const QString& path) {
    return instanceNumberFromPath(path);
}

} // namespace korvelin
