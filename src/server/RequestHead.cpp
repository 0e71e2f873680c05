/*
 * Finds the end of a request head, splits it into request line and fields, and sorts the request
 * by who should answer it. requestHeadLength comes first, on the bytes received so far; once it is
 * not -1, exactly that many bytes go to parseRequestHead, and the result to classifyRequest.
 * Parsing puts field names in lower case, and field() relies on that, as it compares them exactly.
 */
#include "server/RequestHead.h"

#include <QHostAddress>
#include <QString>

namespace korvelin {

namespace {

constexpr QByteArrayView kLineEnd = "\r\n";

// Blank and colon are not token characters, so "Host : x" is refused for the blank before its
// colon.
bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool listHas(QByteArrayView value, QByteArrayView token) {
    // Each element must match whole: "h2c, WebSocket" holds "websocket", "websocket2" does not.
    for (const QByteArray& part : value.toByteArray().split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// "127.0.0.1:5170", "localhost", "[::1]:5170": a name of this machine's loopback.
bool isLoopbackHost(QByteArrayView host) {
    QByteArrayView name = host;
    // Brackets are handled first because an IPv6 address has colons of its own. In "[::1]:5170"
    // the bracket closes at 4, so three characters from 1 give "::1"; only a port may follow.
    if (name.startsWith('[')) {
        const qsizetype close = name.indexOf(']');
        if (close < 0)
            return false;
        const QByteArrayView rest = name.sliced(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(':'))
            return false;
        name = name.sliced(1, close - 1);
    } else if (const qsizetype colon = name.lastIndexOf(':'); colon >= 0) {
        name = name.first(colon);
    }
    if (name.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    // Names are not looked up: text that is no IP address, the empty one included, gives a null
    // address and is refused.
    const QHostAddress address(QString::fromLatin1(name));
    return !address.isNull() && address.isLoopback();
}

} // namespace

QByteArray RequestHead::field(QByteArrayView name) const {
    for (const auto& [fieldName, value] : fields)
        if (fieldName == name)
            return value;
    return {};
}

qsizetype requestHeadLength(QByteArrayView bytes) {
    // "GET / HTTP/1.1" has 14 characters, so with its empty line the length is 18.
    const qsizetype at = bytes.indexOf(QByteArrayView("\r\n\r\n"));
    return at < 0 ? -1 : at + 4;
}

std::optional<RequestHead> parseRequestHead(QByteArrayView head) {
    if (!head.endsWith("\r\n\r\n"))
        return std::nullopt;
    // The last line end goes along with the empty line, so the loop never meets the empty line,
    // which would be refused for want of a colon. After the last line `start` is size + 2 and the
    // loop ends.
    const QByteArrayView body = head.chopped(4);
    RequestHead request;
    qsizetype start = 0;
    bool first = true;
    while (start <= body.size()) {
        qsizetype end = body.indexOf(kLineEnd, start);
        if (end < 0)
            end = body.size();
        const QByteArrayView line = body.sliced(start, end - start);
        start = end + kLineEnd.size();
        if (first) {
            first = false;
            // Splitting at every single blank makes a doubled one yield an empty fourth part,
            // which refuses the line.
            const QList<QByteArray> parts = line.toByteArray().split(' ');
            if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() ||
                (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0"))
                return std::nullopt;
            request.method = parts[0];
            request.target = parts[1];
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A line folded onto the one before begins with a blank: not a name, refused.
        if (colon <= 0 || !isToken(line.first(colon)))
            return std::nullopt;
        request.fields.append({line.first(colon).toByteArray().toLower(),
                               line.sliced(colon + 1).toByteArray().trimmed()});
    }
    return request;
}

RequestKind classifyRequest(const RequestHead& head) {
    // Tested before method, target and host, so an upgrade request is passed on whatever those
    // say.
    if (listHas(head.field("upgrade"), "websocket"))
        return RequestKind::WebSocket;
    const QByteArray& target = head.target;
    const bool root = target == "/" || target.startsWith("/?");
    if (head.method == "GET" && root && isLoopbackHost(head.field("host")))
        return RequestKind::Page;
    return RequestKind::NotFound;
}

} // namespace korvelin
