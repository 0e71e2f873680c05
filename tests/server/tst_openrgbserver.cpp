// The SDK server on a real loopback socket, in front of a small stand-in for the controllers:
// what it answers, in which version, what it hands on, and whom and what it refuses.
#include "TestSupport.h"
#include "server/OpenRgbServer.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <unistd.h>

using namespace korvelin;
using namespace korvelin::openrgb;

namespace {

// Copies the bytes, so the result outlives a temporary such as the one headerBytes() returns.
QByteArray bytesOf(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}
// Takes the size as given, which lets a test announce a payload that it does not send. request()
// is the one to use for packets that are consistent.
QByteArray header(quint32 dev, quint32 id, quint32 size) {
    return bytesOf(headerBytes({dev, id, size}));
}
QByteArray request(quint32 dev, quint32 id, const QByteArray& payload = {}) {
    return header(dev, id, quint32(payload.size())) + payload;
}

// Records what the server hands on; one controller of two LEDs with one mode.
struct Controllers : OpenRgbControllers {
    // One line of text per call, in order of arrival. Comparing the list checks the order, the
    // arguments and the absence of further calls at once.
    QStringList calls;
    int count = 1;
    int controllerCount() const override { return count; }
    std::optional<Controller> controller(int index) const override {
        // An index outside the range has no controller, and the server then sends no reply. With a
        // count of 1 this concerns index 1 and also -1.
        if (index < 0 || index >= count)
            return std::nullopt;
        // Built anew for each call with the same contents, so a test can encode its own copy and
        // compare it with the server's reply.
        Controller c;
        c.name = "K";
        c.vendor = "V";
        Mode mode;
        mode.name = "Direct";
        mode.flags = kHasPerLedColour;
        mode.colourMode = kColourPerLed;
        c.modes = {mode};
        return c;
    }
    bool updateLeds(ClientId, int index, const std::vector<Colour>& colours) override {
        calls << QStringLiteral("leds %1 n=%2").arg(index).arg(colours.size());
        // The call is recorded before it is refused. The write to index -1 therefore appears in
        // the list, and the test can see that a refusal does not end the connection.
        return index == 0;
    }
    bool updateZoneLeds(ClientId, int index, const ZoneColours& zone) override {
        calls
            << QStringLiteral("zone %1 %2 n=%3").arg(index).arg(zone.zone).arg(zone.colours.size());
        return true;
    }
    bool updateSingleLed(ClientId, int index, const SingleLed& led) override {
        // The colour is written in decimal without separators: 0a 0b 0c becomes 101112.
        calls << QStringLiteral("led %1 %2 %3%4%5")
                     .arg(index)
                     .arg(led.led)
                     .arg(led.colour.red)
                     .arg(led.colour.green)
                     .arg(led.colour.blue);
        return true;
    }
    bool setCustomMode(ClientId client, int index) override {
        calls << QStringLiteral("custom %1 client %2").arg(index).arg(client);
        return true;
    }
    bool updateMode(ClientId, int index, const ModeChoice& choice) override {
        calls << QStringLiteral("mode %1 %2 %3 speed=%4 brightness=%5")
                     .arg(index)
                     .arg(choice.index)
                     .arg(QString::fromStdString(choice.mode.name))
                     .arg(choice.mode.speed)
                     .arg(choice.mode.brightness);
        return true;
    }
    void clientGone(ClientId client) override { calls << QStringLiteral("gone %1").arg(client); }
};

// A client that reads replies header by header.
class Peer {
public:
    bool open(quint16 port) {
        // The system can complete a TCP connection before the server has looked at it. A
        // successful open() is therefore no proof of admission; tests for refusal must go on to
        // wait for the close.
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(3000);
    }
    void send(const QByteArray& bytes) {
        m_socket.write(bytes);
        // Writes out what the socket takes now; a remainder follows when the event loop runs in
        // next() or in a wait.
        m_socket.flush();
    }
    // The next packet, whole; empty after `ms`.
    QByteArray next(int ms = 2000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            // The payload size is the last header field, at offset 12 and little endian. A reply
            // with 04 00 00 00 there is complete at 20 bytes; until then the loop goes on reading.
            if (m_buffer.size() >= 16) {
                const quint32 size = qFromLittleEndian<quint32>(m_buffer.constData() + 12);
                if (quint32(m_buffer.size()) >= 16 + size) {
                    const QByteArray packet = m_buffer.left(16 + size);
                    // Removes just this packet. Bytes of the following one may have come in the
                    // same read and stay for the next call.
                    m_buffer.remove(0, 16 + size);
                    return packet;
                }
            }
            // Stands after the buffer check, so packets received before a close are still handed
            // out. Once nothing is left to read, it saves waiting for the rest of the time.
            if (m_socket.state() != QAbstractSocket::ConnectedState && !m_socket.bytesAvailable())
                return {};
            // Runs the event loop of the thread in which both the peer and the server were
            // created. A blocking wait on the peer's socket would not give the server's events
            // their turn.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_buffer += m_socket.readAll();
        }
        return {};
    }
    // The buffer must be empty too, otherwise part of a packet would pass as silence.
    bool nothingWithin(int ms) { return next(ms).isEmpty() && m_buffer.isEmpty(); }
    bool closedWithin(int ms) {
        return QTest::qWaitFor(
            [this] {
                // Keeps what arrived before the close, so a test can call next() afterwards and
                // see whether the server had answered.
                m_buffer += m_socket.readAll();
                return m_socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
    }
    QTcpSocket& socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

} // namespace

// Each test talks to the server through Peer and sees the effects in the replies, in
// Controllers::calls or in the client count. Effects arrive through the event loop, so they are
// awaited and not read straight after a send.
class TestOpenRgbServer : public QObject {
    Q_OBJECT
    std::unique_ptr<Controllers> controllers;
    // Built on *controllers, which therefore must outlive it.
    std::unique_ptr<OpenRgbServer> server;

    std::unique_ptr<testsupport::TempHome> home; // the log goes there

    quint16 port() const { return server->port(); }

private Q_SLOTS:
    void initTestCase() {
        home = std::make_unique<testsupport::TempHome>();
        home->dataFolder();
    }
    void cleanupTestCase() { home.reset(); }
    // Runs before each test and each data row, so calls start empty and the first client is number
    // 1, as the expected texts assume. Port 0 lets the system choose a free port, which port()
    // then reports.
    void init() {
        controllers = std::make_unique<Controllers>();
        server = std::make_unique<OpenRgbServer>(*controllers);
        QVERIFY(server->listen(0));
    }
    void cleanup() {
        // The server goes first, because it works on the controllers.
        server.reset();
        controllers.reset();
    }

    void listensOnLoopbackOnly() {
        QTcpSocket other;
        // Tries the machine's own IPv4 addresses outside loopback. Where there are none, the loop
        // has nothing to check and the second part of the test remains.
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            other.connectToHost(address, port());
            QVERIFY(!other.waitForConnected(1000));
            // Returns the socket to the unconnected state, which the next connectToHost() needs.
            other.abort();
        }
        // A second server on the port taken fails, and says why.
        OpenRgbServer second(*controllers);
        QVERIFY(!second.listen(port()));
        QVERIFY(!second.errorString().isEmpty());
    }

    // The server answers its own highest version; the connection speaks the lower one.
    void versionNegotiation_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<uint>("negotiated");
        QTest::newRow("older client") << hex("03 00 00 00") << 3u;
        QTest::newRow("same") << hex("05 00 00 00") << 5u;
        QTest::newRow("newer client") << hex("06 00 00 00") << 5u;
        QTest::newRow("not 4 bytes: version 0") << hex("04 00") << 0u;
    }
    void versionNegotiation() {
        QFETCH(QByteArray, payload);
        QFETCH(uint, negotiated);
        Peer peer;
        QVERIFY(peer.open(port()));
        peer.send(request(0, kRequestProtocolVersion, payload));
        // The same reply for each row, even for the malformed request: id 0x28, four bytes of
        // payload, version 5. What was negotiated becomes visible only in the mode write below.
        QCOMPARE(peer.next().toHex(' '),
                 QByteArray("4f 52 47 42 00 00 00 00 28 00 00 00 04 00 00 00 05 00 00 00"));
        // Mode writes are read in the negotiated layout: brightness only from 3 on.
        Mode mode;
        mode.name = "M";
        mode.speed = 7;
        mode.brightness = 9;
        // Four bytes for the size, then mode index 2. The size is set after appendMode(), when the
        // length is known, and fits one byte.
        Bytes block = {0, 0, 0, 0, 2, 0, 0, 0};
        appendMode(block, mode, negotiated);
        block[0] = std::uint8_t(block.size());
        peer.send(request(0, kUpdateMode, bytesOf(block)));
        // If the server read the block in a layout of another size, it would not fit and no call
        // would be recorded, so the wait itself is part of the check.
        QVERIFY(QTest::qWaitFor([&] { return controllers->calls.size() == 1; }, 2000));
        QCOMPARE(controllers->calls.first(),
                 QStringLiteral("mode 0 2 M speed=7 brightness=%1").arg(negotiated >= 3 ? 9 : 0));
        // Data requests carry their own version, clamped to 5.
        peer.send(request(0, kRequestControllerData, hex("09 00 00 00")));
        // The request for version 9 gets the version 5 layout, whatever was negotiated. mid(16)
        // leaves out the packet header.
        QCOMPARE(peer.next().mid(16), bytesOf(controllerData(*controllers->controller(0), 5)));
        peer.send(request(0, kRequestControllerData));
        // Without payload the request means version 0, even on a connection that negotiated 5.
        QCOMPARE(peer.next().mid(16), bytesOf(controllerData(*controllers->controller(0), 0)));
    }

    // The replies a client waits for, byte for byte; the packets that get none keep the
    // connection, and the next request is answered in order.
    void replies_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("count")
            << request(0, kRequestControllerCount)
            << hex("4f 52 47 42 00 00 00 00 00 00 00 00 04 00 00 00 01 00 00 00");
        QTest::newRow("profile list")
            << request(0, kRequestProfileList)
            << hex("4f 52 47 42 00 00 00 00 96 00 00 00 06 00 00 00 06 00 00 00 00 00");
        QTest::newRow("plugin list")
            << request(0, kRequestPluginList)
            << hex("4f 52 47 42 00 00 00 00 c8 00 00 00 06 00 00 00 06 00 00 00 00 00");
        // The _qba suffix keeps the NUL written in the literal as part of the array; a plain
        // conversion from const char* would stop before it.
        QTest::newRow("client name") << request(0, kSetClientName, "script\0"_qba) << QByteArray();
        QTest::newRow("save profile") << request(0, kRequestSaveProfile, "p\0"_qba) << QByteArray();
        QTest::newRow("load profile") << request(0, kRequestLoadProfile, "p\0"_qba) << QByteArray();
        QTest::newRow("delete profile")
            << request(0, kRequestDeleteProfile, "../p\0"_qba) << QByteArray();
        QTest::newRow("rescan") << request(0, kRequestRescanDevices) << QByteArray();
        QTest::newRow("resize zone")
            << request(0, kResizeZone, hex("00 00 00 00 05 00 00 00")) << QByteArray();
        QTest::newRow("plugin specific")
            << request(3, kPluginSpecific, hex("01 00 00 00 ff")) << QByteArray();
        // The payload of an unknown packet has to be skipped in full. If it were not, the header
        // of the count request behind it would be looked for among the x bytes.
        QTest::newRow("unknown id with payload")
            << request(0, 777, QByteArray(3000, 'x')) << QByteArray();
        QTest::newRow("version 6 ACK id") << request(0, 10, hex("00 00 00 00")) << QByteArray();
        QTest::newRow("data of controller 1")
            << request(1, kRequestControllerData, hex("04 00 00 00")) << QByteArray();
        QTest::newRow("data request of 3 bytes")
            << request(0, kRequestControllerData, hex("04 00 00")) << QByteArray();
    }
    void replies() {
        QFETCH(QByteArray, packet);
        QFETCH(QByteArray, reply);
        Peer peer;
        QVERIFY(peer.open(port()));
        // The count request marks the end. Were a reply sent to a packet that gets none, it would
        // arrive ahead of the count and fail the comparison.
        peer.send(packet + request(0, kRequestControllerCount));
        if (!reply.isEmpty())
            QCOMPARE(peer.next().toHex(' '), reply.toHex(' '));
        QCOMPARE(peer.next().toHex(' '),
                 QByteArray("4f 52 47 42 00 00 00 00 00 00 00 00 04 00 00 00 01 00 00 00"));
        QVERIFY(peer.nothingWithin(100));
        QCOMPARE(peer.socket().state(), QAbstractSocket::ConnectedState);
    }

    // Writes go on to the controllers as they came, in order; those that do not fit never do.
    void writes() {
        Peer peer;
        QVERIFY(peer.open(port()));
        peer.send(request(0, kSetCustomMode));
        // The size is 4 + 2 + 2 x 4 = 14, or 0x0e. The next write has the same bytes with 0x0d and
        // must leave no trace in the calls.
        peer.send(request(0, kUpdateLeds, hex("0e 00 00 00 02 00 ff 00 00 00 00 ff 00 00")));
        peer.send(request(0, kUpdateLeds, hex("0d 00 00 00 02 00 ff 00 00 00 00 ff 00 00")));
        peer.send(request(0, kUpdateZoneLeds, hex("0e 00 00 00 00 00 00 00 01 00 01 02 03 00")));
        peer.send(request(0, kUpdateSingleLed, hex("01 00 00 00 0a 0b 0c 00")));
        peer.send(request(0, kUpdateSingleLed, hex("01 00 00 00 0a 0b 0c")));
        // Device 0xFFFFFFFF reaches the controllers as index -1. The server does not check the
        // range for writes; the controllers decide.
        peer.send(request(0xFFFFFFFFu, kUpdateLeds, hex("06 00 00 00 00 00")));
        // A save is a mode choice (read as version 0 here: no version was asked).
        Mode mode;
        mode.name = "S";
        mode.speed = 3;
        Bytes block = {0, 0, 0, 0, 1, 0, 0, 0};
        appendMode(block, mode, 0);
        block[0] = std::uint8_t(block.size());
        peer.send(request(0, kSaveMode, bytesOf(block)));
        // Packets are handled in order, so the reply to this request shows that the writes before
        // it are done. The list can then be compared without a further wait.
        peer.send(request(0, kRequestControllerCount));
        QVERIFY(!peer.next().isEmpty());
        // Six calls from eight writes: the LED write with the wrong size and the single LED of 7
        // bytes are missing. Brightness is 0 because the version 0 layout does not carry it.
        QCOMPARE(controllers->calls,
                 QStringList({"custom 0 client 1", "leds 0 n=2", "zone 0 0 n=1", "led 0 1 101112",
                              "leds -1 n=0", "mode 0 1 S speed=3 brightness=0"}));
        // abort() drops the connection without a farewell packet, and the controllers must still
        // hear that client 1 is gone.
        peer.socket().abort();
        QVERIFY(QTest::qWaitFor([&] { return controllers->calls.last() == "gone 1"; }, 2000));
        QCOMPARE(server->clientCount(), 0);
    }

    // What cannot be read closes the connection at once, before anything is allocated.
    void brokenStreamsClose_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("bad magic") << hex("4f 52 47 43 00 00 00 00 00 00 00 00 00 00 00 00");
        QTest::newRow("an HTTP request") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // Just a header, with no payload behind it: the server has to decide by the announced
        // length and must not wait for the bytes.
        QTest::newRow("oversized length") << header(0, kUpdateLeds, kMaxPayloadBytes + 1);
        QTest::newRow("4 GiB length") << header(0, kUpdateLeds, 0xFFFFFFFFu);
        QTest::newRow("bad magic after a good packet")
            << request(0, kSetClientName, "a\0"_qba) + QByteArray(16, 'z');
    }
    void brokenStreamsClose() {
        QFETCH(QByteArray, bytes);
        Peer peer;
        QVERIFY(peer.open(port()));
        peer.send(bytes);
        QVERIFY(peer.closedWithin(2000));
        // The peer's socket and the server's client count change at separate moments, so both are
        // awaited.
        QVERIFY(QTest::qWaitFor([&] { return server->clientCount() == 0; }, 2000));
        QVERIFY(controllers->calls.filter("leds").isEmpty());
    }

    // A packet begun must be whole in time; between packets a client may stay silent.
    void truncatedPacketTimesOut() {
        // This client completes one exchange and then stays silent for the whole timeout of the
        // other. It shows that the time limit depends on an unfinished packet and not on silence.
        Peer idle;
        QVERIFY(idle.open(port()));
        idle.send(request(0, kRequestControllerCount));
        QVERIFY(!idle.next().isEmpty());
        Peer cut;
        QVERIFY(cut.open(port()));
        // The packet has 30 bytes. The first 20 contain the full header and the size field of the
        // payload, so the server knows that 10 more are due.
        cut.send(
            request(0, kUpdateLeds, hex("0e 00 00 00 02 00 ff 00 00 00 00 ff 00 00")).left(20));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(cut.closedWithin(OpenRgbServer::kPacketTimeoutMs + 2000));
        // A close right away would pass the check above, so this one demands that the server
        // really waited. The 200 ms allow for timer tolerance and for starting the clock after the
        // send.
        QVERIFY(timer.elapsed() >= OpenRgbServer::kPacketTimeoutMs - 200);
        QCOMPARE(idle.socket().state(), QAbstractSocket::ConnectedState);
        QVERIFY(controllers->calls.filter("leds").isEmpty());
        idle.send(request(0, kRequestControllerCount));
        QVERIFY(!idle.next().isEmpty());
    }

    void clientsAreBounded() {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < OpenRgbServer::kMaxClients; ++i) {
            peers.push_back(std::make_unique<Peer>());
            QVERIFY(peers.back()->open(port()));
        }
        // Waits until the server has admitted the clients, since open() succeeds earlier.
        // Otherwise the extra client might not find the limit reached.
        QVERIFY(QTest::qWaitFor([&] { return server->clientCount() == OpenRgbServer::kMaxClients; },
                                3000));
        Peer extra;
        // The connection itself succeeds; the refusal shows as a close soon after.
        QVERIFY(extra.open(port()));
        QVERIFY(extra.closedWithin(2000));
        peers.front()->socket().abort();
        // The place is free only when the server has noticed the disconnect. Connecting sooner
        // could be refused like the extra client.
        QVERIFY(QTest::qWaitFor(
            [&] { return server->clientCount() == OpenRgbServer::kMaxClients - 1; }, 2000));
        Peer again;
        QVERIFY(again.open(port()));
        again.send(request(0, kRequestControllerCount));
        QVERIFY(!again.next().isEmpty());
    }

    // Korvelin runs for another user: this process's connections are closed unanswered.
    void otherUsersAreRefused() {
        // Any user id other than that of this process will do; the second number serves the case
        // that the tests run as 4242 themselves.
        server->setOwnerUid(::geteuid() == 4242 ? 4243 : 4242);
        Peer peer;
        QVERIFY(peer.open(port()));
        peer.send(request(0, kRequestControllerCount));
        QVERIFY(peer.closedWithin(2000));
        // closedWithin() has kept whatever was received, so an empty result means that the count
        // request got no answer before the close.
        QVERIFY(peer.next(100).isEmpty());
        QCOMPARE(server->clientCount(), 0);
        const QByteArray line =
            QStringLiteral("OpenRgbServer: closed 1 connections (the last: user %1)")
                .arg(::geteuid())
                .toUtf8();
        // The log line may come later than the close, so it is awaited. On failure the whole log
        // is printed in place of a bare false.
        QVERIFY2(QTest::qWaitFor([&] { return home->readLog().contains(line); }, 2000),
                 home->readLog().constData());
    }

    // The device list notice goes to every client that can understand it (version 1 on).
    void deviceListUpdatedReachesVersionedClients() {
        Peer versioned;
        Peer old;
        QVERIFY(versioned.open(port()));
        QVERIFY(old.open(port()));
        versioned.send(request(0, kRequestProtocolVersion, hex("04 00 00 00")));
        // Waiting for the reply makes sure that version 4 is in force before the notice goes out.
        QVERIFY(!versioned.next().isEmpty());
        // This client sends no version request and so stays at version 0. Its answered count
        // request proves that the server has admitted it; without that, the silence below would
        // mean little.
        old.send(request(0, kRequestControllerCount));
        QVERIFY(!old.next().isEmpty());
        server->deviceListUpdated();
        // The notice is a header alone: id 0x64, device 0 and size 0.
        QCOMPARE(versioned.next().toHex(' '),
                 QByteArray("4f 52 47 42 00 00 00 00 64 00 00 00 00 00 00 00"));
        QVERIFY(old.nothingWithin(200));
    }
};

// The QCoreApplication created here provides the event loop that the sockets and the waits depend
// on, without needing a display.
QTEST_GUILESS_MAIN(TestOpenRgbServer)
#include "tst_openrgbserver.moc"
