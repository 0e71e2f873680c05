#pragma once
// The head of an HTTP request on the control port: enough to tell a WebSocket upgrade from a
// request for the preview page. The rest of a WebSocket request is Qt's to check.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <optional>
#include <utility>

namespace korvelin {

struct RequestHead {
    QByteArray method;
    QByteArray target;
    // Names in lower case, values without surrounding blanks, in the order sent.
    QList<std::pair<QByteArray, QByteArray>> fields;
    // The first value of field `name` (lower case); empty when there is none.
    QByteArray field(QByteArrayView name) const;
};

// The length of the head at the start of `bytes`, its empty line included; -1 while the
// empty line has not come.
qsizetype requestHeadLength(QByteArrayView bytes);

// The request line ("GET / HTTP/1.1") and header lines of a complete head; nothing when
// they are not well-formed.
std::optional<RequestHead> parseRequestHead(QByteArrayView head);

enum class RequestKind {
    WebSocket, // "Upgrade: websocket": for the WebSocket server
    Page,      // GET of "/" (with or without a query) at a loopback host name
    NotFound,
};
// A page asked for under another host name (a name of the attacker's pointed at 127.0.0.1)
// is not found: the page is served under loopback names only.
RequestKind classifyRequest(const RequestHead& head);

} // namespace korvelin
