// The virtual keyboard's side of the socket protocol, spoken raw: the replies, the events,
// the order of replies, and how it treats malformed reports and broken requests.

#include "device/hid/virtual/VirtualKeyboard.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace korvelin::vkbd;

namespace {

// Talks to a VirtualKeyboardServer over its local socket, one JSON object per line, without the
// client classes of the program. The test class starts a new server with two keyboards for each
// test; a test opens a collection, uses the returned handle for hex-coded reports and then
// compares the replies with the server's own counters and reports. Replies are matched by request
// id, while events carry none and go to connections that subscribed.
class RawClient {
public:
    bool connectTo(const QString& path) {
        m_socket.connectToServer(path);
        return m_socket.waitForConnected(2000);
    }
    // The line end is what completes a message for the server. Flushing matters because the test
    // does not return to an event loop that would send the bytes later.
    void sendLine(const QByteArray& line) {
        m_socket.write(line + '\n');
        m_socket.flush();
    }
    // Sends without waiting, so a test can have several requests open at once. Ids start at 1 on
    // each connection, and some tests compare them literally.
    int send(QJsonObject request) {
        request.insert("id", ++m_id);
        sendLine(QJsonDocument(request).toJson(QJsonDocument::Compact));
        return m_id;
    }
    // The next line, parsed; an empty object after `ms`.
    QJsonObject next(int ms = 3000) {
        // The limit covers the whole call, not each wait: if a partial line arrives after 1000 of
        // 3000 ms, the next wait gets at most 2000.
        QElapsedTimer timer;
        timer.start();
        while (!m_socket.canReadLine()) {
            if (timer.elapsed() > ms || !m_socket.waitForReadyRead(int(ms - timer.elapsed())))
                if (!m_socket.canReadLine())
                    return {};
        }
        return QJsonDocument::fromJson(m_socket.readLine()).object();
    }
    // Takes the next line as the reply, so no earlier reply may be outstanding and the connection
    // should not be subscribed to events. A timeout or a foreign id gives the mismatch object,
    // which makes the caller's comparison fail.
    QJsonObject call(const QJsonObject& request, int ms = 3000) {
        const int id = send(request);
        QJsonObject reply = next(ms);
        return reply.value("id").toInt() == id ? reply : QJsonObject{{"mismatch", true}};
    }
    QLocalSocket& socket() { return m_socket; }

private:
    QLocalSocket m_socket;
    int m_id = 0;
};

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// The first 19 bytes (zero-padded) and their checksum.
QByteArray withSum20(QByteArray r) {
    // Cuts or pads to 20 bytes, so callers may leave out the checksum or put any byte in its
    // place.
    r.resize(20, '\0');
    int s = 0;
    for (int i = 0; i < 19; ++i)
        s += quint8(r[i]);
    // Only the low eight bits of the sum are kept. For the code query this is 0x13 + 0x05 + 0x01 =
    // 0x19.
    r[19] = char(s);
    return r;
}

} // namespace

// The folder lives as long as the test object, while server, client and keyboards are replaced for
// each test, so counters start at zero and request ids at 1.
class TestVirtualKeyboardServer : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<VirtualKeyboardServer> m_server;
    RawClient* m_client = nullptr;
    int m_cable = -1;
    int m_wireless = -1;

    // Opens through m_client and so uses up one of its request ids. A refused open gives 0, which
    // is not a valid handle.
    int open(int keyboard, int collection) {
        return m_client
            ->call({{"op", "open"}, {"path", m_server->collectionPaths(keyboard)[collection]}})
            .value("handle")
            .toInt();
    }

private Q_SLOTS:
    void init() {
        m_server = std::make_unique<VirtualKeyboardServer>();
        QVERIFY(m_server->start(m_dir.filePath("vkbd.sock")));
        // The order is fixed: the rows of malformedReports_data() name the cable keyboard as 0 and
        // the wireless one as 1, since they are built before this function has set the members.
        m_cable = m_server->addKeyboard(KeyboardSpec::cable("0300000000a4"));
        m_wireless = m_server->addKeyboard(KeyboardSpec::wireless("0a0000000038"));
        m_client = new RawClient;
        QVERIFY(m_client->connectTo(m_server->socketPath()));
    }
    void cleanup() {
        // The client goes first, so its connection is closed while the server is still there to
        // notice.
        delete m_client;
        m_server.reset();
    }

    void enumerateAndOpen() {
        const QJsonObject reply =
            m_client->call({{"op", "enumerate"}, {"vid", 0x1209}, {"pid", 0x0008}});
        const QJsonArray devices = reply.value("devices").toArray();
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[1].toObject(),
                 (QJsonObject{{"path", "\\\\?\\hid#vid_1209&pid_0008&mi_01#7&2f1d3d5&0&0000#{"
                                       "4d1e55b2-f16f-11cf-88cb-001111000030}"},
                              {"vid", 0x1209},
                              {"pid", 0x0008},
                              {"release", 0x0105},
                              {"usagePage", 0xFF00},
                              {"usage", 1},
                              {"interface", 1}}));
        // Zero ids match any keyboard: three collections of the cable keyboard and two of the
        // wireless one.
        QCOMPARE(m_client->call({{"op", "enumerate"}, {"vid", 0}, {"pid", 0}})
                     .value("devices")
                     .toArray()
                     .size(),
                 5);
        QCOMPARE(m_server->collectionPaths(m_cable)[2],
                 QStringLiteral("\\\\?\\hid#vid_1209&pid_0007&mi_01&col02#7&2f1c3d5&0&0001#{"
                                "4d1e55b2-f16f-11cf-88cb-001111000030}"));

        // The path is given in upper case to show that it is matched without regard to case.
        QJsonObject opened = m_client->call(
            {{"op", "open"}, {"path", m_server->collectionPaths(m_cable)[2].toUpper()}});
        QVERIFY(opened.value("handle").toInt() > 0);
        // The value of a handle is not fixed, only that it is positive, so it is taken out before
        // the exact comparison. The id is 3 because two enumerations came before.
        opened.remove("handle");
        QCOMPARE(opened, (QJsonObject{{"id", 3},
                                      {"inputLength", 64},
                                      {"outputLength", 64},
                                      {"featureLength", 520},
                                      {"product", "Tovix Keyboard"},
                                      {"release", 0x0105}}));
        QCOMPARE(m_client->call({{"op", "open"}, {"path", "nowhere"}}).value("error").toString(),
                 QStringLiteral("no such device"));
        QCOMPARE(m_client->call({{"op", "close"}, {"handle", 999}}).value("error").toString(),
                 QStringLiteral("unknown handle"));
        QCOMPARE(m_client->call({{"op", "write"}, {"handle", 999}, {"data", "00"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("unknown handle"));
    }

    // Replies come in request order: a waiting read holds back the requests behind it.
    void repliesInOrder() {
        const int handle = open(m_wireless, 1);
        const int readId =
            m_client->send({{"op", "read"}, {"handle", handle}, {"max", 20}, {"timeout", 150}});
        // This could be answered at once, but has to wait until the read ahead of it has run out
        // its 150 ms. A read that times out gives empty data, not an error.
        const int enumId = m_client->send({{"op", "enumerate"}, {"vid", 0}, {"pid", 0}});
        const QJsonObject first = m_client->next();
        QCOMPARE(first, (QJsonObject{{"id", readId}, {"data", ""}}));
        QCOMPARE(m_client->next().value("id").toInt(), enumId);

        // A read waiting on one connection is answered by a query written on another.
        RawClient other;
        QVERIFY(other.connectTo(m_server->socketPath()));
        const int otherHandle =
            other.call({{"op", "open"}, {"path", m_server->collectionPaths(m_wireless)[1]}})
                .value("handle")
                .toInt();
        // The read may wait 5000 ms but next() gives up after 3000, so a reply in time can only
        // come from the query and not from the read's own timeout.
        const int waiting =
            m_client->send({{"op", "read"}, {"handle", handle}, {"max", 20}, {"timeout", 5000}});
        const QByteArray query = QByteArray::fromHex("1305010000000000000000000000000000000019");
        QCOMPARE(other.call({{"op", "write"}, {"handle", otherHandle}, {"data", hex(query)}})
                     .value("written")
                     .toInt(),
                 20);
        // The keyboard's code 0a0000000038 starts at byte 5, and the last byte is the sum again:
        // 0x13 + 0x05 + 0x01 + 0x0a + 0x38 = 0x5b.
        QCOMPARE(
            m_client->next(),
            (QJsonObject{{"id", waiting}, {"data", "13050100000a000000003800000000000000005b"}}));
    }

    void events() {
        // Events get a connection of their own, so they cannot land between the replies that
        // m_client waits for.
        RawClient listener;
        QVERIFY(listener.connectTo(m_server->socketPath()));
        // Waiting for this reply makes sure the subscription is in place before the keyboard is
        // unplugged.
        QCOMPARE(listener.call({{"op", "subscribe"}}), (QJsonObject{{"id", 1}}));
        const int handle = open(m_wireless, 1);
        const int pending =
            m_client->send({{"op", "read"}, {"handle", handle}, {"max", 20}, {"timeout", 5000}});
        QVERIFY(m_server->unplug(m_wireless));
        // One event per interface, in interface order. The names carry the ids in upper case and
        // end in the keyboard class, unlike the collection paths used for opening.
        for (const char* name : {"\\\\?\\HID#VID_1209&PID_0008&MI_00#7&2F1D3D4&0&0000#{884b96c3-"
                                 "56ef-11d1-bc8c-00a0c91405dd}",
                                 "\\\\?\\HID#VID_1209&PID_0008&MI_01#7&2F1D3D5&0&0000#{884b96c3-"
                                 "56ef-11d1-bc8c-00a0c91405dd}"}) {
            QCOMPARE(listener.next(),
                     (QJsonObject{{"event", "removal"},
                                  {"name", name},
                                  {"classGuid", "{884B96C3-56EF-11D1-BC8C-00A0C91405DD}"}}));
        }
        // The read that was waiting fails, and so does everything after it on that handle.
        QCOMPARE(m_client->next(), (QJsonObject{{"id", pending}, {"error", "device removed"}}));
        QCOMPARE(m_client->call({{"op", "write"}, {"handle", handle}, {"data", "00"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("device removed"));
        QCOMPARE(m_client->call({{"op", "enumerate"}, {"vid", 0x1209}, {"pid", 0x0008}})
                     .value("devices")
                     .toArray()
                     .size(),
                 0);
        QVERIFY(m_server->plug(m_wireless));
        QCOMPARE(listener.next().value("event").toString(), QStringLiteral("arrival"));
        // The first arrival belonged to interface 0, so this second one must name interface 1.
        QCOMPARE(listener.next().value("name").toString(), m_server->interfaceName(m_wireless, 1));
        // Indexes beyond either end of the keyboard list are refused with false.
        QVERIFY(!m_server->plug(7));
        QVERIFY(!m_server->unplug(-1));
    }

    // Malformed reports are counted and never answered; the connection goes on.
    void malformedReports_data() {
        QTest::addColumn<int>("keyboard");
        QTest::addColumn<int>("collection");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("report");
        const QByteArray query = QByteArray::fromHex("1305010000000000000000000000000000000019");
        QByteArray badSum = query;
        // One less than the right sum, 0x19.
        badSum[19] = 0x18;
        QByteArray strayByte = query;
        // The checksum is made to fit again when the row is added, so the byte that should be zero
        // is the only fault.
        strayByte[10] = 1;
        QTest::newRow("bad checksum") << 1 << 1 << "write" << badSum;
        QTest::newRow("stray byte in a query") << 1 << 1 << "write" << withSum20(strayByte);
        // 22 bytes, the last of them not zero, so the excess is more than padding.
        QTest::newRow("longer than the report")
            << 1 << 1 << "write" << query + QByteArray(1, '\0') + QByteArray(1, 1);
        QTest::newRow("unknown layout")
            << 1 << 1 << "write"
            << withSum20(QByteArray::fromHex("7700000000000000000000000000000000000000"));
        // The low half of byte 4 is the number of payload bytes: 0x1f announces 15, but only bytes
        // 5 to 18, which is 14, lie before the checksum.
        QTest::newRow("chunk longer than 14")
            << 1 << 1 << "write"
            << withSum20(QByteArray::fromHex("138801001fffffff0f0102030405060708090a0b"));
        // Byte 2 is the number of chunks and byte 3 the index from 0, so a run of 2 has no chunk
        // 2.
        QTest::newRow("chunk index past count")
            << 1 << 1 << "write"
            << withSum20(QByteArray::fromHex("1388020211ff0000010000000000000000000000"));
        // The payload is a colour, a count and that many LED numbers: red, one LED, 0x81, which is
        // 129 and out of range.
        QTest::newRow("group names LED 129")
            << 1 << 1 << "write"
            << withSum20(QByteArray::fromHex("1388010015ff00000181000000000000000000"));
        // Black is not allowed as a group's colour; LEDs that no group names are black already.
        QTest::newRow("group of black")
            << 1 << 1 << "write"
            << withSum20(QByteArray::fromHex("138801001500000001010000000000000000000000"));
        QTest::newRow("feature frame, wrong length")
            << 0 << 2 << "setFeature" << QByteArray::fromHex("0608000001007a01ff0000");
        QByteArray frame(520, '\0');
        // Right length and header, but byte 0 is 5, while the lighting collection has feature
        // reports 6 and 9 only.
        frame.replace(0, 8, QByteArray::fromHex("0508000001007a01"));
        QTest::newRow("feature frame, unknown report id") << 0 << 2 << "setFeature" << frame;
        // The row above keeps its own copy. The id is now valid, which leaves the changed byte 3
        // as the only fault.
        frame[0] = 6;
        frame[3] = 1;
        QTest::newRow("feature frame, wrong header") << 0 << 2 << "setFeature" << frame;
        QByteArray longQuery(64, '\0');
        longQuery.replace(0, 7, QByteArray::fromHex("09820100010006"));
        longQuery[63] = 0x6D;
        QTest::newRow("64-byte query, bad checksum") << 0 << 2 << "write" << longQuery;
        QTest::newRow("odd collection") << 0 << 0 << "write" << QByteArray::fromHex("0000");
    }
    void malformedReports() {
        QFETCH(int, keyboard);
        QFETCH(int, collection);
        QFETCH(QString, op);
        QFETCH(QByteArray, report);
        const int handle = open(keyboard, collection);
        const QJsonObject reply =
            m_client->call({{"op", op}, {"handle", handle}, {"data", hex(report)}});
        // The write itself succeeds, as it would on a device that ignores what it does not
        // understand; the fault shows only in the counters.
        QVERIFY(reply.contains("written"));
        QCOMPARE(m_server->counters(keyboard).malformed, 1);
        QCOMPARE(m_server->counters(keyboard).reports, 0);
        QCOMPARE(m_server->counters(keyboard).codeQueries, 0);
        QCOMPARE(m_client->call({{"op", "read"}, {"handle", handle}, {"max", 64}, {"timeout", 30}})
                     .value("data")
                     .toString(),
                 QString());
    }

    // A colour-group run cut short by a new one is counted; the new one still counts.
    void brokenColourGroupRun() {
        const int handle = open(m_wireless, 1);
        // Each chunk gets a correct checksum, so the only thing wrong in this test is the order of
        // the chunks.
        auto chunk = [&](const char* bytes) {
            m_client->call({{"op", "write"},
                            {"handle", handle},
                            {"data", hex(withSum20(QByteArray::fromHex(bytes)))}});
        };
        // Byte 4 is 0x1e, so 14 payload bytes follow: red for the five LEDs 0 to 4, then green for
        // LED 10. Chunk 1, which would complete the run, is never sent.
        chunk("138802001eff000005000102030400ff0001"
              "0a0000");                                     // chunk 0 of 2
        chunk("138801001500ff00010a0000000000000000000000"); // a new run of 1
        QCOMPARE(m_server->counters(m_wireless).malformed, 1);
        // Only a completed run becomes a report, so one report is expected from the two chunks.
        QVERIFY(m_server->waitForReports(1, 2000));
        const ReceivedReport r = m_server->reports().first();
        QCOMPARE(r.kind, ReportKind::ColourGroups);
        QVERIFY(r.led(10) == (Rgb{0, 0xFF, 0}));
        // LED 0 was red in the abandoned run; black shows that nothing of that run leaked into the
        // new one.
        QVERIFY(r.led(0) == Rgb{});
        QCOMPARE(r.keyboard, m_wireless);
        QCOMPARE(r.collection, 1);
    }

    void brokenRequests() {
        m_client->sendLine("this is not json");
        QCOMPARE(m_client->next().value("error").toString(), QStringLiteral("not a JSON object"));
        // Valid JSON, but a reply could not be matched to it without an id, so it is refused
        // before the op matters.
        m_client->sendLine(R"({"op":"enumerate"})");
        QCOMPARE(m_client->next().value("error").toString(), QStringLiteral("request without id"));
        QCOMPARE(m_client->call({{"op", "dance"}}).value("error").toString(),
                 QStringLiteral("unknown op"));
        const int handle = open(m_cable, 2);
        QCOMPARE(m_client->call({{"op", "write"}, {"handle", handle}, {"data", "0g"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("data is not a hex byte string"));
        // Only valid digits, but an odd number of them, so the last byte is incomplete.
        QCOMPARE(m_client->call({{"op", "write"}, {"handle", handle}, {"data", "123"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("data is not a hex byte string"));
        // This collection has neither output nor feature reports, so both requests below are
        // refused by kind before their data counts.
        const int consumer = open(m_cable, 1);
        QCOMPARE(m_client->call({{"op", "write"}, {"handle", consumer}, {"data", "00"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("no output report"));
        QCOMPARE(m_client->call({{"op", "setFeature"}, {"handle", consumer}, {"data", "00"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("no feature report"));
        // Seven requests were refused above. The count of five fits the broken ones and leaves out
        // the last two, which were well formed but asked for reports the collection does not have.
        QCOMPARE(m_server->protocolErrors(), 5);
        // This counter is for reports that reached a keyboard; a refused request never became one.
        QCOMPARE(m_server->counters(m_cable).malformed, 0);

        // A peer that never ends its line is cut off; the server keeps serving others.
        m_client->socket().write(QByteArray(2 * 1024 * 1024, 'x'));
        m_client->socket().flush();
        // The state is looked at first, because the cut may already have been noticed during the
        // flush, and waiting on a socket that is no longer connected returns false.
        QVERIFY(m_client->socket().state() == QLocalSocket::UnconnectedState ||
                m_client->socket().waitForDisconnected(5000));
        RawClient fresh;
        QVERIFY(fresh.connectTo(m_server->socketPath()));
        QVERIFY(fresh.call({{"op", "enumerate"}, {"vid", 0}, {"pid", 0}}).contains("devices"));
        // Collections 2 and 1 were opened on the lost connection. The server closes them in its
        // own time, so the check is repeated until the count arrives.
        QTRY_COMPARE(m_server->counters(m_cable).closed, 2); // its handles went with it
    }

    // The cable keyboard is asked by setFeature and answers through getFeature, where byte 0 of
    // the data chooses the report id and the length of the data is the size of the buffer.
    void answersQueries() {
        const int feature = open(m_cable, 2);
        QByteArray query(520, '\0');
        query.replace(0, 7, QByteArray::fromHex("06820100010006"));
        QCOMPARE(m_client->call({{"op", "setFeature"}, {"handle", feature}, {"data", hex(query)}})
                     .value("written")
                     .toInt(),
                 520);
        const QByteArray answer = QByteArray::fromHex(
            m_client
                ->call({{"op", "getFeature"},
                        {"handle", feature},
                        {"data", hex(QByteArray(1, 6) + QByteArray(519, '\0'))}})
                .value("data")
                .toString()
                .toLatin1());
        QCOMPARE(answer.size(), 520);
        // The first eight bytes are the query's header and one zero byte, and the keyboard's code
        // follows at bytes 8 to 13. The long literal is cut to 8 bytes, so its tail plays no part.
        QCOMPARE(answer.left(14), QByteArray::fromHex("068201000100060000300000000000a4").left(8) +
                                      QByteArray::fromHex("0300000000a4"));
        // A short buffer gets only what fits.
        QCOMPARE(m_client->call({{"op", "getFeature"}, {"handle", feature}, {"data", "0600"}})
                     .value("data")
                     .toString(),
                 QStringLiteral("0682"));
        // A switched-off keyboard refuses getFeature with an error, even though the query sent
        // earlier had been answered.
        m_server->setAnswersQueries(m_cable, false);
        QCOMPARE(m_client->call({{"op", "getFeature"}, {"handle", feature}, {"data", "0600"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("no answer"));
        // Only the setFeature request counts as a query; the three reads of the answer do not.
        QCOMPARE(m_server->counters(m_cable).codeQueries, 1);
    }

    // Needs no connection: it checks how a ReceivedReport turns its kind and colours into the
    // 520-byte frame of the cable keyboard.
    void receivedReportFrame() {
        ReceivedReport single;
        single.kind = ReportKind::SingleColour;
        single.leds = {Rgb{1, 2, 3}};
        const QByteArray frame = single.frame();
        QCOMPARE(frame.size(), 520);
        // The first LED's colour follows the eight header bytes.
        QCOMPARE(frame.mid(8, 3), QByteArray::fromHex("010203"));
        QCOMPARE(quint8(frame[519]), quint8(0xFF));
        // The list holds one colour, yet LED 100 has it too: for this kind the single entry stands
        // for the whole keyboard.
        QVERIFY(single.led(100) == (Rgb{1, 2, 3}));
        ReceivedReport blank;
        blank.kind = ReportKind::WirelessBlank;
        // A blank report has no colours, and its frame is zero throughout, including the header
        // and the last byte that is 0xFF above.
        QCOMPARE(blank.frame(), QByteArray(520, '\0'));
        QVERIFY(blank.led(0) == Rgb{});
    }
};

QTEST_GUILESS_MAIN(TestVirtualKeyboardServer)
#include "tst_virtualkeyboardserver.moc"
