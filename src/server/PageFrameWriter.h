#pragma once
// The page's lighting frames on the wire: one unmasked binary WebSocket message, written
// straight to the connection's TCP socket in one piece. QWebSocket would copy the frame,
// make a header of its own and write both through Qt's buffer, toggling the socket's write
// notifier for every frame; here the frame is framed once into a reused buffer and, when
// nothing waits in Qt's buffer, sent with one system call.
//
// Threads: the socket's thread (the GUI thread).

#include <QByteArray>
#include <QByteArrayView>

class QTcpSocket;
class QWebSocket;

namespace korvelin {

// The header of an unmasked, final binary frame of `payloadSize` bytes: 2,
// 4 or 10 bytes into `out`, which must hold 10. Returns its length.
int binaryFrameHeader(qsizetype payloadSize, unsigned char* out);

class PageFrameWriter {
public:
    // Sends `payload` to `socket` as one binary message, after whatever the socket already
    // has waiting, through `tcp`, the TCP socket `socket` writes through (none: through
    // QWebSocket). False when it could not be written (a closed connection).
    bool send(QWebSocket* socket, QTcpSocket* tcp, QByteArrayView payload);

private:
    QByteArray m_buffer; // header and payload; its capacity is kept
};

} // namespace korvelin
