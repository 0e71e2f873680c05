// The kernel's TCP tables as the control port reads them to find whose a connection is. An
// input is the two ports looked for (little-endian), a byte choosing IPv4 or IPv6 loopback
// ends, and the table text.
#include "FuzzInput.h"

#include "server/TcpSocketOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput in(data, size);
    const quint16 peerPort = in.u16();
    const quint16 serverPort = in.u16();
    const bool v6 = in.byte() & 1;
    const QByteArray table = in.rest();
    const QHostAddress loopback(v6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
    const std::optional<uint> owner = korvelin::tcpSocketOwner(
        QByteArrayView(table), {loopback, peerPort}, {loopback, serverPort});
    if (!v6) {
        // An IPv4 end and its IPv4-mapped form name the same sockets.
        const QHostAddress mapped(QStringLiteral("::ffff:127.0.0.1"));
        if (korvelin::tcpSocketOwner(QByteArrayView(table), {mapped, peerPort},
                                     {mapped, serverPort}) != owner)
            __builtin_trap();
    }
    // A user is only ever read from a row that names both ports.
    if (owner) {
        const QByteArray peerHex = QByteArray::number(peerPort, 16).rightJustified(4, '0');
        const QByteArray serverHex = QByteArray::number(serverPort, 16).rightJustified(4, '0');
        const QByteArray lower = table.toLower();
        if (!lower.contains(':' + peerHex) || !lower.contains(':' + serverHex))
            __builtin_trap();
    }
    return 0;
}
