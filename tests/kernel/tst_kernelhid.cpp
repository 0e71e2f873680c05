// The hidraw road against a real kernel, korvelin on its default hidraw backend (no virtual
// keyboard option) with udev hot-plug, on two roads: keyboards served through /dev/uhid, and
// the same keyboards as USB devices on dummy_hcd that the kernel's usbhid binds. CTest runs
// this inside a QEMU guest (tools/kernel-guest/run.sh); a road the kernel lacks is skipped.
// The guest is slow, so each case starts korvelin once and asks only what needs the kernel.
#include "KernelKeyboard.h"
#include "MusicWav.h"
#include "TestSupport.h"
#include "device/FrameSender.h"
#include "device/HID_API.h"
#include "device/HidDeviceRecord.h"
#include "device/ReportPackets.h"
#include "device/hid/HidrawTransport.h"
#include "device/hid/ReportDescriptor.h"
#include "device/hid/virtual/UhidKeyboard.h"

#include <QDir>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>
#include <algorithm>
#include <chrono>

using namespace testsupport;
using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::ReportKind;
using korvelin::vkbd::UhidKeyboard;

Q_DECLARE_METATYPE(testsupport::KernelRoad)
Q_DECLARE_METATYPE(testsupport::HeldRequest)

namespace {

constexpr int kGuestMs = 30000; // generous: the guest runs CPU-bound code 10-20x slower

// A cable keyboard whose code begins "0a" (frames with report id 9), and a wireless one.
const QString kCableCode = QStringLiteral("0a0000000038");
const QString kWirelessCode = QStringLiteral("0300000000bd");

QJsonObject deviceData(const QString& code, bool wireless) {
    return {{"Uuid", "0x" + code},
            {"ConnectType", wireless ? "Wireless" : "USB"},
            {"Vid", "1209"},
            {"Pid", wireless ? "0008" : "0007"}};
}
// Report id 9 (the code begins "0a"), then the frame header.
const QByteArray kFrameHeader("0908000001007a01");
const QString kNotInitialised = QStringLiteral("未初始化 hid 对象 无法获取 律动效果模式");

KeyboardSpec cableSpec() {
    return KeyboardSpec::cable(kCableCode);
}
KeyboardSpec wirelessSpec() {
    return KeyboardSpec::wireless(kWirelessCode);
}

// LED k's colour in a 520-byte frame, as the keyboard shows it (a single-colour frame
// lights every key in LED 0's colour).
QByteArray ledsOf(const QByteArray& frame, int count) {
    const bool single = quint8(frame.at(519)) == 0xFF;
    QByteArray leds;
    for (int k = 0; k < count; ++k)
        leds += frame.mid(8 + 3 * (single ? 0 : k), 3);
    return leds;
}

// What a page frame and a keyboard report are matched by: bytes 8..519 of a cable frame (its
// header stays on the keyboard side); a receiver's LEDs 0..128, as its colour groups carry them.
QByteArray pageKey(const QByteArray& frame, bool receiver) {
    return receiver ? ledsOf(frame, 129) : frame.mid(8);
}
QByteArray keyboardKey(const ReceivedReport& report, bool receiver) {
    return receiver ? ledsOf(report.frame(), 129) : report.raw.first().mid(8);
}

// Every frame the page was sent reached the keyboard, in the page's order, among the
// keyboard's (the page's mirror lets through fewer). A receiver is sent nothing for a dark
// frame. Empty when so, else which page frames are missing; *matched counts those found.
QString pageFramesNotOnKeyboard(const QList<QByteArray>& page,
                                const QList<ReceivedReport>& keyboard, bool receiver,
                                int* matched) {
    QStringList missing;
    qsizetype next = 0;
    *matched = 0;
    for (qsizetype i = 0; i < page.size(); ++i) {
        const QByteArray key = pageKey(page[i], receiver);
        if (receiver && key.count('\0') == key.size())
            continue;
        qsizetype j = next;
        while (j < keyboard.size() && keyboardKey(keyboard[j], receiver) != key)
            ++j;
        if (j == keyboard.size()) {
            missing << QString::number(i);
            continue;
        }
        next = j + 1;
        ++*matched;
    }
    if (missing.isEmpty())
        return {};
    return QStringLiteral("page frames %1 of %2 not on the keyboard (%3 reports)")
        .arg(missing.join(','))
        .arg(page.size())
        .arg(keyboard.size());
}

// Every report of a cable keyboard is a whole 520-byte frame with its header; a receiver's
// are 20-byte reports that reassembled into colour groups, single colours or blanks.
void checkReportShapes(const QList<ReceivedReport>& reports, bool receiver) {
    for (const ReceivedReport& report : reports) {
        if (!receiver) {
            QCOMPARE(report.kind, ReportKind::CableFrame);
            QCOMPARE(report.raw.size(), 1);
            QCOMPARE(report.raw.first().size(), 520);
            QCOMPARE(report.raw.first().left(8).toHex(), kFrameHeader);
            continue;
        }
        QVERIFY(report.kind == ReportKind::ColourGroups ||
                report.kind == ReportKind::SingleColour ||
                report.kind == ReportKind::WirelessBlank);
        for (const QByteArray& raw : report.raw)
            QCOMPARE(raw.size(), 20);
    }
}

void addRoads() {
    QTest::addColumn<KernelRoad>("road");
    QTest::newRow("uhid") << KernelRoad::Uhid;
    QTest::newRow("usb") << KernelRoad::Usb;
}

#define SKIP_WITHOUT(road)                                                                         \
    do {                                                                                           \
        QString why;                                                                               \
        if (!kernelRoadAvailable(road, &why))                                                      \
            QSKIP(qPrintable(roadName(road) + ": " + why));                                        \
    } while (false)

struct Session {
    TempHome home;
    KorvelinProcess korvelin{home};
    WsClient page;
    int id = 0;

    bool start(const QString& wav) {
        const quint16 port = freeTcpPort();
        return korvelin.start({"--audio-file", wav}, port, kGuestMs) &&
               page.connectTo(port, kGuestMs);
    }
    QString ask(const QString& cmd, const QJsonValue& data = QJsonValue::Undefined) {
        page.send(commandText(++id, cmd, data));
        return page.nextText(kGuestMs);
    }
    // The status reply expected to the last request (read after ask()).
    QString status(const QString& cmd, int code, const QString& message = {}) const {
        return statusText(id, cmd, code, message);
    }
};

} // namespace

class TestKernelHid : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_wav;

    // Waits for `count` reports while the event loop delivers the page's frames.
    QElapsedTimer m_clock;
    template <typename Keyboard> static bool waitForReports(const Keyboard& keyboard, int count) {
        return QTest::qWaitFor([&] { return keyboard.reports().size() >= count; }, kGuestMs);
    }
    // Frames a second the keyboard receives through the kernel, over `ms`: a figure for the
    // log, not a goal (the guest is emulated).
    static double framesPerSecond(const KernelKeyboard& keyboard, int ms) {
        const qsizetype before = keyboard.reports().size();
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(ms);
        return double(keyboard.reports().size() - before) * 1000.0 / double(clock.elapsed());
    }
    static std::unique_ptr<KernelKeyboard> plugged(KernelRoad road, const KeyboardSpec& spec,
                                                   int port) {
        auto keyboard = makeKernelKeyboard(road, spec, port);
        QString error;
        if (!keyboard->plug(&error))
            qWarning("plug: %s", qPrintable(error));
        return keyboard;
    }

private Q_SLOTS:
    void init() { m_clock.start(); }
    void cleanup() { qInfo("%lld ms", m_clock.elapsed()); }
    void initTestCase() {
        QString why;
        if (!kernelRoadAvailable(KernelRoad::Uhid, &why) &&
            !kernelRoadAvailable(KernelRoad::Usb, &why))
            QSKIP(qPrintable(why));
        m_wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(m_wav));
    }

    // What the kernel publishes for each interface: the descriptor byte for byte, the report
    // lengths korvelin reads from it, the instance number and the interface number (which
    // hidapi cannot give for a device without a USB parent); on USB the interface as udev
    // matches it.
    void reportLengthsAsTheKernelPublishes_data() {
        QTest::addColumn<KernelRoad>("road");
        QTest::addColumn<bool>("wireless");
        QTest::newRow("uhid cable") << KernelRoad::Uhid << false;
        QTest::newRow("uhid wireless") << KernelRoad::Uhid << true;
        QTest::newRow("usb cable") << KernelRoad::Usb << false;
        QTest::newRow("usb wireless") << KernelRoad::Usb << true;
    }
    void reportLengthsAsTheKernelPublishes() {
        QFETCH(KernelRoad, road);
        QFETCH(bool, wireless);
        SKIP_WITHOUT(road);
        const KeyboardSpec spec = wireless ? wirelessSpec() : cableSpec();
        const auto keyboard = plugged(road, spec, 1);
        QVERIFY(keyboard->waitUntilPresent(5000));

        korvelin::HidrawTransport transport;
        QVERIFY(transport.init());
        const QList<korvelin::HidDeviceInfo> listed =
            transport.enumerate(spec.vendorId, spec.productId);
        QSet<quint32> instances;
        for (int interfaceNumber : keyboard->interfaceNumbers()) {
            const QString node = keyboard->hidrawNode(interfaceNumber);
            const QString device =
                QStringLiteral("/sys/class/hidraw/%1/device").arg(QFileInfo(node).fileName());
            QFile published(device + "/report_descriptor");
            QVERIFY(published.open(QIODevice::ReadOnly));
            QCOMPARE(published.readAll().toHex(),
                     korvelin::vkbd::interfaceReportDescriptor(spec, interfaceNumber).toHex());

            korvelin::HidReportLengths expected;
            for (const auto& c : spec.collections) {
                if (c.interfaceNumber != interfaceNumber)
                    continue;
                expected.input = qMax(expected.input, c.inputLength);
                expected.output = qMax(expected.output, c.outputLength);
                expected.feature = qMax(expected.feature, c.featureLength);
            }
            const korvelin::HidrawNodeFacts facts = korvelin::readHidrawNodeFacts("/sys", node);
            QVERIFY(facts.found);
            QCOMPARE(facts.lengths.input, expected.input);
            QCOMPARE(facts.lengths.output, expected.output);
            QCOMPARE(facts.lengths.feature, expected.feature);
            QCOMPARE(facts.vendorId, spec.vendorId);
            QCOMPARE(facts.productId, spec.productId);
            QCOMPARE(facts.interfaceNumber, interfaceNumber);
            QVERIFY(!instances.contains(facts.instanceNumber));
            instances.insert(facts.instanceNumber);

            const auto entry = std::find_if(listed.cbegin(), listed.cend(),
                                            [&](const auto& info) { return info.path == node; });
            QVERIFY2(entry != listed.cend(), qPrintable(node));
            QCOMPARE(entry->interfaceNumber, interfaceNumber);
            QCOMPARE(transport.instanceNumber(node), facts.instanceNumber);
            // One entry per node: its lighting collection's usage where it has one (hidapi
            // names only the first top-level usage), else the first.
            QStringList usages;
            for (const auto& info : listed)
                if (info.path == node)
                    usages << QStringLiteral("%1:%2").arg(info.usagePage, 4, 16).arg(info.usage);
            QString expectedUsage;
            for (const auto& c : spec.collections) {
                if (c.interfaceNumber == interfaceNumber &&
                    (expectedUsage.isEmpty() || c.usagePage == 0xFF00))
                    expectedUsage = QStringLiteral("%1:%2").arg(c.usagePage, 4, 16).arg(c.usage);
            }
            QCOMPARE(usages, QStringList{expectedUsage});
            // On USB the release is the device's bcdDevice.
            if (road == KernelRoad::Usb)
                QCOMPARE(entry->releaseNumber, spec.release);

            QString openError;
            const korvelin::HidOpenedCollection opened = transport.open(node, &openError);
            QVERIFY2(opened.connection, qPrintable(openError));
            QCOMPARE(opened.lengths.feature, expected.feature);
            QCOMPARE(opened.product, spec.product);

            if (road == KernelRoad::Usb) {
                // The USB interface above the HID device, with what udev's rule matches.
                const QString usbInterface = QFileInfo(device).canonicalFilePath() + "/..";
                QFile number(usbInterface + "/bInterfaceNumber");
                QVERIFY(number.open(QIODevice::ReadOnly));
                QCOMPARE(number.readAll(),
                         QByteArray::number(interfaceNumber).rightJustified(2, '0') + '\n');
                QFile modalias(usbInterface + "/modalias");
                QVERIFY(modalias.open(QIODevice::ReadOnly));
                const QByteArray kind = interfaceNumber == 0 ? "ic03isc01ip01" : "ic03isc00ip00";
                QCOMPARE(modalias.readAll(), "usb:v1209p" + QByteArray(wireless ? "0008" : "0007") +
                                                 "d0105dc00dsc00dp00" + kind + "in0" +
                                                 QByteArray::number(interfaceNumber) + '\n');
            }
        }

        // Plugged again: new nodes with new instance numbers, the old ones gone.
        keyboard->unplug();
        QVERIFY(QTest::qWaitFor(
            [&] { return transport.enumerate(spec.vendorId, spec.productId).isEmpty(); }, 5000));
        QString error;
        QVERIFY2(keyboard->plug(&error), qPrintable(error));
        QVERIFY(keyboard->waitUntilPresent(5000));
        for (int interfaceNumber : keyboard->interfaceNumbers()) {
            const auto facts =
                korvelin::readHidrawNodeFacts("/sys", keyboard->hidrawNode(interfaceNumber));
            QVERIFY(!instances.contains(facts.instanceNumber));
        }
    }

    // The keyboard's queries as the kernel carries them: feature reports with their id byte
    // both ways, output reports out and input reports back through hidraw.
    void queriesThroughTheKernel_data() { addRoads(); }
    void queriesThroughTheKernel() {
        QFETCH(KernelRoad, road);
        SKIP_WITHOUT(road);
        const auto cable = plugged(road, cableSpec(), 4);
        const auto wireless = plugged(road, wirelessSpec(), 5);
        QVERIFY(cable->waitUntilPresent(5000) && wireless->waitUntilPresent(5000));
        korvelin::HidrawTransport transport;
        QVERIFY(transport.init());
        const QByteArray cableCode = QByteArray::fromHex(kCableCode.toLatin1());

        QString error;
        auto lighting = transport.open(cable->hidrawNode(1), &error);
        QVERIFY2(lighting.connection, qPrintable(error));
        auto* c = lighting.connection.get();
        const QByteArray featureQuery = korvelin::buildFeatureCodeQuery(9);
        QCOMPARE(c->sendFeature(reinterpret_cast<const unsigned char*>(featureQuery.constData()),
                                size_t(featureQuery.size())),
                 520);
        QByteArray buffer(520, '\0');
        buffer[0] = 9;
        QCOMPARE(c->getFeature(reinterpret_cast<unsigned char*>(buffer.data()), 520), 520);
        QCOMPARE(buffer.mid(8, 6).toHex(), cableCode.toHex());
        QCOMPARE(quint8(buffer[0]), quint8(9));
        // A report the keyboard does not answer fails, and leaves the buffer alone.
        buffer.fill('\0');
        buffer[0] = 5;
        QCOMPARE(c->getFeature(reinterpret_cast<unsigned char*>(buffer.data()), 520), -1);
        QCOMPARE(buffer.count('\0'), 519);

        const QByteArray longQuery = korvelin::buildLongCodeQuery(9);
        QCOMPARE(c->write(reinterpret_cast<const unsigned char*>(longQuery.constData()), 64), 64);
        QByteArray reply(64, '\0');
        QCOMPARE(c->read(reinterpret_cast<unsigned char*>(reply.data()), 64, 3000), 64);
        QVERIFY(korvelin::isLongCodeReply(reply));
        QCOMPARE(reply.mid(7, 6).toHex(), cableCode.toHex());
        const QByteArray modeQuery = korvelin::buildAudioModeQuery();
        QCOMPARE(c->write(reinterpret_cast<const unsigned char*>(modeQuery.constData()), 64), 64);
        reply.fill('\0');
        QCOMPARE(c->read(reinterpret_cast<unsigned char*>(reply.data()), 64, 3000), 64);
        QVERIFY(korvelin::isAudioModeReply(reply));
        QCOMPARE(quint8(reply[24]), cableSpec().audioMode);

        auto receiver = transport.open(wireless->hidrawNode(1), &error);
        QVERIFY2(receiver.connection, qPrintable(error));
        const QByteArray wirelessQuery = korvelin::buildWirelessCodeQuery();
        QCOMPARE(receiver.connection->write(
                     reinterpret_cast<const unsigned char*>(wirelessQuery.constData()), 20),
                 20);
        reply = QByteArray(20, '\0');
        const int got =
            receiver.connection->read(reinterpret_cast<unsigned char*>(reply.data()), 20, 3000);
        QCOMPARE(got, 20);
        QVERIFY(korvelin::isWirelessCodeReply(reply, got));
        QCOMPARE(reply.mid(5, 6).toHex(), QByteArray("0300000000bd"));
        QCOMPARE(cable->counters().codeQueries, 2);
        QCOMPARE(cable->counters().audioModeQueries, 1);
        QCOMPARE(wireless->counters().codeQueries, 1);
        QCOMPARE(cable->counters().malformed + wireless->counters().malformed, 0);
    }

    // The page picks the cable keyboard by its code, then a wireless model; 172 draws from
    // the file; every frame the page is sent reaches the keyboards byte for byte, in order.
    void cableThenWireless_data() { addRoads(); }
    void cableThenWireless() {
        QFETCH(KernelRoad, road);
        SKIP_WITHOUT(road);
        const auto cable = plugged(road, cableSpec(), 1);
        const auto wireless = plugged(road, wirelessSpec(), 2);
        QVERIFY(cable->waitUntilPresent(5000) && wireless->waitUntilPresent(5000));

        Session s;
        QVERIFY2(s.start(m_wav), s.korvelin.allOutput().constData());
        {
            const QString reply = s.ask("ChangeDevice", deviceData(kCableCode, false));
            QCOMPARE(reply, s.status("ChangeDevice", 0));
        }
        QVERIFY(cable->counters().codeQueries >= 1);
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, s.status("ChangeEffect", 0));
        }
        QVERIFY(waitForReports(*cable, 8));
        qInfo("cable keyboard on %s: %.1f frames/s", qPrintable(roadName(road)),
              framesPerSecond(*cable, 2000));
        const QList<QByteArray> cableFrames = s.page.binaries();

        {
            const QString reply = s.ask("ChangeDevice", deviceData(kWirelessCode, true));
            QCOMPARE(reply, s.status("ChangeDevice", 0));
        }
        // A switch opens the receiver by its ids and lengths without asking its code.
        if (wireless->seesOpens())
            QVERIFY(wireless->counters().opened >= 1);
        QCOMPARE(wireless->counters().codeQueries, 0);
        // The receiver got nothing before the switch, so all its reports are kept: a frame
        // written to it may reach the page only after this point.
        s.page.binaries().clear();
        QVERIFY(waitForReports(*wireless, 8));
        qInfo("receiver on %s: %.1f frames/s", qPrintable(roadName(road)),
              framesPerSecond(*wireless, 2000));
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 180}});
            QCOMPARE(reply, s.status("ChangeEffect", 0));
        }
        QTest::qWait(200);
        // The page's copy of a frame can arrive before the kernel has handed the same frame
        // to the keyboard: take the page's frames first and the keyboard's a little later.
        QList<QByteArray> frames = s.page.binaries();
        QTest::qWait(150);

        const QList<ReceivedReport> cableReports = cable->reports();
        checkReportShapes(cableReports, false);
        QCOMPARE(cable->counters().malformed, 0);
        QVERIFY(cableFrames.size() >= 3);
        int matched = 0;
        QCOMPARE(pageFramesNotOnKeyboard(cableFrames, cableReports, false, &matched), QString());
        QCOMPARE(matched, cableFrames.size());

        const QList<ReceivedReport> wirelessReports = wireless->reports();
        checkReportShapes(wirelessReports, true);
        QCOMPARE(wireless->counters().malformed, 0);
        // The cable keyboard's last frames can still reach the page after the switch's reply;
        // every frame after them must have reached the receiver.
        int leading = 0;
        while (!frames.isEmpty() &&
               pageFramesNotOnKeyboard({frames.first()}, cableReports, false, &leading).isEmpty())
            frames.removeFirst();
        QVERIFY(frames.size() >= 3);
        QCOMPARE(pageFramesNotOnKeyboard(frames, wirelessReports, true, &matched), QString());
        QVERIFY(matched >= 2);

        // The receiver, reached by the switch, is re-plugged: it is the keyboard Korvelin
        // follows now, so its frames resume on the new node.
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, s.status("ChangeEffect", 0));
        }
        QVERIFY(waitForReports(*wireless, wirelessReports.size() + 3));
        QVERIFY(wireless->unplug());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QString reply = s.ask("GetSupportedEffects");
                         return reply == s.status("GetSupportedEffects", 2, kNotInitialised);
                     },
                     kGuestMs),
                 "the receiver's removal never reached korvelin");
        wireless->clearReports();
        QString error;
        QVERIFY2(wireless->plug(&error), qPrintable(error));
        QVERIFY(wireless->waitUntilPresent(5000));
        QVERIFY2(waitForReports(*wireless, 3), "no frames after the receiver came back");
        {
            const QString reply = s.ask("ChangeDevice", deviceData(kWirelessCode, true));
            QCOMPARE(reply, s.status("ChangeDevice", 43690, QStringLiteral("已经找到设备")));
        }
        QCOMPARE(wireless->counters().malformed, 0);
        // Nothing but the lighting interfaces was written to or asked.
        for (const KernelKeyboard* keyboard : {cable.get(), wireless.get()})
            QVERIFY(keyboard->typingInterfaceRequests() <= 0);
    }

    // Unplugged while 172 runs, plugged again: udev tells korvelin both ways, the frames go
    // to the new node, and ChangeDevice answers as with the socket keyboard. On USB the
    // gadget leaves its controller while the host waits on a frame's SET_REPORT, or with a
    // receiver plugged beside it, both leaving and coming back at once.
    void hotplugWhileRunning_data() {
        QTest::addColumn<KernelRoad>("road");
        QTest::addColumn<HeldRequest>("during");
        QTest::addColumn<bool>("withReceiver");
        QTest::newRow("uhid") << KernelRoad::Uhid << HeldRequest::None << false;
        QTest::newRow("usb, mid-frame") << KernelRoad::Usb << HeldRequest::SetFeature << false;
        QTest::newRow("usb, two at once") << KernelRoad::Usb << HeldRequest::None << true;
    }
    void hotplugWhileRunning() {
        QFETCH(KernelRoad, road);
        QFETCH(HeldRequest, during);
        QFETCH(bool, withReceiver);
        SKIP_WITHOUT(road);
        const auto cable = plugged(road, cableSpec(), 3);
        std::unique_ptr<KernelKeyboard> receiver;
        if (withReceiver)
            receiver = plugged(road, wirelessSpec(), 6);
        QVERIFY(cable->waitUntilPresent(5000));
        QVERIFY(!receiver || receiver->waitUntilPresent(5000));

        Session s;
        QVERIFY2(s.start(m_wav), s.korvelin.allOutput().constData());
        const QJsonObject data = deviceData(kCableCode, false);
        {
            const QString reply = s.ask("ChangeDevice", data);
            QCOMPARE(reply, s.status("ChangeDevice", 0));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, s.status("ChangeEffect", 0));
        }
        QVERIFY(waitForReports(*cable, 3));
        const QString oldNode = cable->hidrawNode(1);

        QVERIFY2(cable->unplug(during, kGuestMs), "no frame on its way to unplug under");
        if (receiver)
            QVERIFY(receiver->unplug());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QString reply = s.ask("GetSupportedEffects");
                         return reply == s.status("GetSupportedEffects", 2, kNotInitialised);
                     },
                     kGuestMs),
                 "the removal never reached korvelin");

        cable->clearReports();
        QString error;
        QVERIFY2(cable->plug(&error), qPrintable(error));
        QVERIFY2(!receiver || receiver->plug(&error), qPrintable(error));
        QVERIFY(cable->waitUntilPresent(5000));
        s.page.binaries().clear();
        QVERIFY2(waitForReports(*cable, 8), "no frames after the keyboard came back");
        // The return was opened by code: the 64-byte code and audio-mode queries went
        // through hidraw writes and came back as input reports.
        QVERIFY(cable->counters().audioModeQueries >= 1);
        {
            const QString reply = s.ask("ChangeDevice", data);
            QCOMPARE(reply, s.status("ChangeDevice", 43690, QStringLiteral("已经找到设备")));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 180}});
            QCOMPARE(reply, s.status("ChangeEffect", 0));
        }
        QTest::qWait(200);
        // Page first, keyboard a little later (see cableThenWireless).
        const QList<QByteArray> frames = s.page.binaries();
        QTest::qWait(150);

        const QList<ReceivedReport> reports = cable->reports();
        checkReportShapes(reports, false);
        QVERIFY(frames.size() >= 3);
        int matched = 0;
        QCOMPARE(pageFramesNotOnKeyboard(frames, reports, false, &matched), QString());
        QCOMPARE(matched, frames.size());
        // The keyboard Korvelin did not choose is never written to.
        if (receiver) {
            QVERIFY(receiver->waitUntilPresent(5000));
            QCOMPARE(receiver->counters().outputReports, 0);
            QCOMPARE(receiver->counters().featureReports, 0);
            QVERIFY(receiver->typingInterfaceRequests() <= 0);
        }
        QVERIFY(cable->typingInterfaceRequests() <= 0);
        qInfo("node before: %s, after: %s", qPrintable(oldNode), qPrintable(cable->hidrawNode(1)));
    }

    // How long Korvelin's own writes take on the bus, for docs/performance.md: a cable frame
    // (the feature report's ioctl returns after the keyboard took it), one 20-byte report and
    // a whole receiver frame of colour groups without Korvelin's pauses between chunks (one
    // frame at a time).
    // Figures for the log, not goals: the guest is emulated.
    void frameTimesOnTheBus_data() { addRoads(); }
    void frameTimesOnTheBus() {
        QFETCH(KernelRoad, road);
        SKIP_WITHOUT(road);
        const auto cable = plugged(road, cableSpec(), 8);
        const auto wireless = plugged(road, wirelessSpec(), 9);
        QVERIFY(cable->waitUntilPresent(5000) && wireless->waitUntilPresent(5000));
        korvelin::HidrawTransport transport;
        QVERIFY(transport.init());
        constexpr int kRounds = 60;
        const auto median = [](QList<double> ms) {
            std::sort(ms.begin(), ms.end());
            return ms.at(ms.size() / 2);
        };
        const auto timed = [](const auto& call) {
            const auto start = std::chrono::steady_clock::now();
            call();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        };
        // Eight colours over the keys, as an effect draws them: twelve chunks on the receiver.
        unsigned char frame[520] = {};
        for (int k = 0; k < 170; ++k)
            frame[8 + 3 * k] = quint8(30 * (k % 8 + 1));

        HID_API cableManager(transport);
        QVERIFY(cableManager.initializationHids(kCableCode, 0x1209, 0x0007, true));
        HidDeviceRecord* record = cableManager.currentDevice().get();
        QList<double> cableMs;
        for (int i = 0; i < kRounds; ++i) {
            frame[9] = quint8(i);
            cableMs << timed([&] { QCOMPARE(korvelin::sendCableFrame(record, frame), 520); });
        }
        QVERIFY(QTest::qWaitFor([&] { return cable->reports().size() >= kRounds; }, kGuestMs));

        HID_API receiverManager(transport);
        QVERIFY(receiverManager.initializationHids(kWirelessCode, 0x1209, 0x0008, false));
        HidDeviceRecord* receiver = receiverManager.currentDevice().get();
        QList<double> frameMs;
        int chunks = 0;
        for (int i = 0; i < kRounds; ++i) {
            frame[9] = quint8(i);
            frameMs << timed([&] { chunks = korvelin::sendColourGroups(receiver, frame); });
            // One frame at a time: uhid keeps only a few dozen reports for its reader.
            QVERIFY(QTest::qWaitFor([&] { return wireless->reports().size() > i; }, kGuestMs));
        }
        QCOMPARE(wireless->counters().malformed, 0);
        QList<double> reportMs;
        for (int i = 0; i < kRounds; ++i)
            reportMs << timed([&] { QCOMPARE(korvelin::sendSingleColour(receiver, frame), 20); });
        qInfo("%s: cable frame %.2f ms, receiver report %.2f ms, receiver frame (%d chunks) "
              "%.2f ms (medians of %d)",
              qPrintable(roadName(road)), median(cableMs), median(reportMs), chunks,
              median(frameMs), kRounds);
    }

    // A keyboard that leaves the code query's GET_REPORT unanswered: the kernel gives up after
    // the control transfer's time-out, the page hears that no keyboard was found, and its next
    // choice opens the keyboard, which answers again, and lights it.
    void codeQueryTimesOut() {
        SKIP_WITHOUT(KernelRoad::Usb);
        korvelin::vkbd::UsbGadgetKeyboard cable(cableSpec(), 10);
        QString error;
        QVERIFY2(cable.plug(&error), qPrintable(error));
        QVERIFY(cable.waitUntilPresent(5000));
        Session s;
        QVERIFY2(s.start(m_wav), s.korvelin.allOutput().constData());
        cable.ignoreNext(HeldRequest::GetFeature);
        const QJsonObject data = deviceData(kCableCode, false);
        s.page.send(commandText(++s.id, "ChangeDevice", data));
        QVERIFY(QTest::qWaitFor([&] { return cable.ignoredRequests() == 1; }, kGuestMs));
        QCOMPARE(s.page.nextText(kGuestMs),
                 QStringLiteral(R"({"Cmd":"ChangeDevice","Code":9,"ComdId":1,"message":null})"));
        QCOMPARE(s.page.nextText(kGuestMs),
                 QStringLiteral(R"({"Cmd":"NULL","Code":9,"ComdId":999,"message":"未发现设备 bool )"
                                R"(msucceed =  GETUSBINSTANCE->initializationHids(FindCode,)"
                                R"(FIndVid,FIndPid,IsCable);"})"));
        {
            const QString reply = s.ask("ChangeDevice", data);
            QCOMPARE(reply, s.status("ChangeDevice", 0));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, s.status("ChangeEffect", 0));
        }
        QVERIFY2(waitForReports(cable, 3), "not lit after the time-out");
        checkReportShapes(cable.reports(), false);
        QCOMPARE(cable.counters().malformed, 0);
    }

    // Unplugged while the host waits for the answer to the code query (the GET_REPORT of
    // feature report 9 that follows its SET): the page hears the keyboard is not there, and
    // once it is back the page's next choice opens and lights it.
    void unplugDuringTheCodeQuery() {
        SKIP_WITHOUT(KernelRoad::Usb);
        const auto cable = plugged(KernelRoad::Usb, cableSpec(), 7);
        QVERIFY(cable->waitUntilPresent(5000));
        Session s;
        QVERIFY2(s.start(m_wav), s.korvelin.allOutput().constData());
        const QJsonObject data = deviceData(kCableCode, false);
        s.page.send(commandText(++s.id, "ChangeDevice", data));
        QVERIFY2(cable->unplug(HeldRequest::GetFeature, kGuestMs), "no code query came");
        // Not found, in the two replies of a first choice that finds none.
        QCOMPARE(s.page.nextText(kGuestMs),
                 QStringLiteral(R"({"Cmd":"ChangeDevice","Code":9,"ComdId":1,"message":null})"));
        QCOMPARE(s.page.nextText(kGuestMs),
                 QStringLiteral(R"({"Cmd":"NULL","Code":9,"ComdId":999,"message":"未发现设备 bool )"
                                R"(msucceed =  GETUSBINSTANCE->initializationHids(FindCode,)"
                                R"(FIndVid,FIndPid,IsCable);"})"));
        QVERIFY(cable->waitUntilGone(5000));
        cable->clearReports();
        QString error;
        QVERIFY2(cable->plug(&error), qPrintable(error));
        QVERIFY(cable->waitUntilPresent(5000));
        // The keyboard the page chose is taken up on its arrival, code query and all.
        QVERIFY(QTest::qWaitFor([&] { return cable->counters().codeQueries >= 2; }, kGuestMs));
        {
            const QString reply = s.ask("ChangeDevice", data);
            QCOMPARE(reply, s.status("ChangeDevice", 43690, QStringLiteral("已经找到设备")));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, s.status("ChangeEffect", 0));
        }
        QVERIFY2(waitForReports(*cable, 3), "not lit after the keyboard came back");
        checkReportShapes(cable->reports(), false);
        QCOMPARE(cable->counters().malformed, 0);
    }
};

QTEST_MAIN(TestKernelHid)
#include "tst_kernelhid.moc"
