#include "server/PageFrameWriter.h"

#include <QTcpSocket>
#include <QWebSocket>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace korvelin {

int binaryFrameHeader(qsizetype payloadSize, unsigned char* out) {
    out[0] = 0x82; // FIN, binary
    const auto size = quint64(payloadSize);
    if (size < 126) {
        out[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(size >> 8);
        out[3] = static_cast<unsigned char>(size);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
    return 10;
}

bool PageFrameWriter::send(QWebSocket* socket, QTcpSocket* tcp, QByteArrayView payload) {
    if (!socket)
        return false;
    if (!tcp) {
        socket->sendBinaryMessage(payload.toByteArray());
        socket->flush();
        return socket->state() == QAbstractSocket::ConnectedState;
    }
    // A WebSocket whose closing handshake has begun takes no more messages, as QWebSocket
    // would refuse them, though its TCP connection is still up.
    if (socket->state() != QAbstractSocket::ConnectedState ||
        tcp->state() != QAbstractSocket::ConnectedState)
        return false;
    unsigned char header[10];
    const int headerSize = binaryFrameHeader(payload.size(), header);
    m_buffer.resize(headerSize + payload.size());
    char* out = m_buffer.data();
    std::memcpy(out, header, std::size_t(headerSize));
    if (!payload.isEmpty())
        std::memcpy(out + headerSize, payload.data(), std::size_t(payload.size()));
    qsizetype sent = 0;
    const qintptr fd = tcp->socketDescriptor();
    // Qt's buffer empty: the kernel takes the frame at once, with nothing for Qt to do.
    if (fd >= 0 && tcp->bytesToWrite() == 0) {
        ssize_t n = 0;
        do {
            n = ::send(int(fd), out, std::size_t(m_buffer.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false; // Qt sees the broken connection on its own
        sent = n < 0 ? 0 : qsizetype(n);
    }
    if (sent < m_buffer.size()) {
        // The rest after what Qt still has to write; Qt sends it when the socket has room.
        tcp->write(out + sent, m_buffer.size() - sent);
        tcp->flush();
    }
    return true;
}

} // namespace korvelin
