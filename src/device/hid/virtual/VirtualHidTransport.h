#pragma once
// Client of a virtual keyboard (the line-based JSON protocol over a Unix socket that
// Korvelin's own emulator and any compatible one serve). Every opened collection gets a
// connection of its own; enumeration uses a short-lived one. Calls block with bounded
// waits, so a virtual keyboard that stops answering or dies turns into -1 results, never
// a hang.

#include "device/hid/HidTransport.h"

#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>

namespace korvelin {

// The request line of a "write" or "setFeature" of `data` (ended by "\n"), byte for byte
// what QJsonDocument writes for that object; made into `line`, whose capacity is reused.
QByteArray virtualWriteRequestLine(const char* op, int handle, int id, const unsigned char* data,
                                   std::size_t length, QByteArray line = {});
// The "written" of a reply that reads exactly {"id":<id>,"written":<n>}; -1 for any other line.
int virtualWrittenReply(QByteArrayView line, int id);

class VirtualHidTransport : public HidTransport {
public:
    explicit VirtualHidTransport(QString socketPath);

    bool init() override;
    QList<HidDeviceInfo> enumerate(quint16 vendorId, quint16 productId) override;
    HidOpenedCollection open(const QString& path, QString* error) override;
    quint32 instanceNumber(const QString& path) override;

    QString socketPath() const { return m_socketPath; }

    // Longest wait for a reply beyond a read's own time-out.
    static constexpr int kReplyGraceMs = 3000;

private:
    QString m_socketPath;
};

} // namespace korvelin
