// The device manager against virtual keyboards: which collection becomes the current
// keyboard, what is closed, parked and dropped, and what the page hears when none fits.

#include "VirtualKeyboardFixture.h"
#include "app/LightingStack.h"
#include "audio/AudioSourceChoice.h"
#include "audio/source/LoopbackSource.h"
#include "core/UiHooks.h"
#include "device/FrameSender.h"
#include "device/HID_API.h"
#include "device/ReportProtocol.h"
#include "server/CommandHandlers.h"
#include "server/OriginPolicy.h"
#include "server/WebSocketServer.h"

#include <QTest>
#include <TestSupport.h>
#include <atomic>
#include <thread>

using namespace korvelin;
using namespace korvelin::vkbd;
using testsupport::VirtualKeyboardFixture;

namespace {
// Runs the searches of HID_API on virtual keyboards and compares the manager's records with what
// the keyboards counted: opens, open handles, queries and reports. A test that needs keyboards of
// its own declares the fixture before the manager, so the manager is destroyed while its transport
// still exists. Beside these, initTestCase() builds one shared stack with a server and a connected
// page. Several tests use that page to check that their own manager's search sends it nothing, and
// pageDisconnectResets() works on the stack's manager itself.
const QString kCodeA = QStringLiteral("0300000000a4");
const QString kCodeB = QStringLiteral("0300000000bd");
const QString kCode0a = QStringLiteral("0a0000000038");
constexpr int kLighting = 2; // the cable spec's vendor collection
constexpr int kReceiver = 1; // the wireless spec's vendor collection

// Sums the open handles of collections 0 to 3. After a successful search the total should be 1, so
// a collection that was looked at and not closed shows up as a higher number.
int openHandles(const VirtualKeyboardServer& k, int keyboard) {
    int n = 0;
    for (int c = 0; c < 4; ++c)
        n += k.openHandleCount(keyboard, c);
    return n;
}
} // namespace

class TestHidApi : public QObject {
    Q_OBJECT
    std::unique_ptr<testsupport::TempHome> m_home;
    // Declared before the objects built on it. cleanupTestCase() does not reset it, and members
    // are destroyed in reverse order, so it outlives the stack, the handlers and the origin
    // policy.
    std::unique_ptr<korvelin::SettingsStore> m_settings;
    // The keyboards the stack's manager works on (the page's side of a disconnect).
    std::unique_ptr<VirtualKeyboardFixture> m_stackKeyboards;
    std::unique_ptr<LightingStack> m_stack;
    std::unique_ptr<CommandHandlers> m_commands;
    std::unique_ptr<korvelin::OriginPolicy> m_origins;
    korvelin::UiHooks m_hooks;
    std::unique_ptr<WebSocketServer> m_server;

    // The one page that stays connected between tests; pageDisconnectResets() closes it and puts a
    // new one in its place.
    std::unique_ptr<testsupport::WsClient> m_page;

private Q_SLOTS:
    void initTestCase() {
        m_home = std::make_unique<testsupport::TempHome>();
        m_home->dataFolder();
        m_settings = std::make_unique<korvelin::SettingsStore>(korvelin::programDataFolder());
        m_stackKeyboards = std::make_unique<VirtualKeyboardFixture>();
        // The stack's manager works on the transport inside m_stackKeyboards, so that fixture has
        // to exist first and go last.
        m_stack = std::make_unique<LightingStack>(m_stackKeyboards->transport, makeLoopbackSource(),
                                                  *m_settings);
        m_commands = std::make_unique<CommandHandlers>(m_stack->session,
                                                       korvelin::DeviceChoiceSettings(*m_settings),
                                                       korvelin::EffectChoiceSettings(*m_settings));
        m_origins = std::make_unique<korvelin::OriginPolicy>(korvelin::OriginSettings(*m_settings));
        m_server = std::make_unique<WebSocketServer>(testsupport::freeTcpPort(), m_stack->session,
                                                     *m_commands, *m_origins, m_hooks, nullptr,
                                                     [](int) {});
        m_page = std::make_unique<testsupport::WsClient>();
        QVERIFY(m_page->connectTo(m_server->serverPort()));
    }
    void cleanupTestCase() {
        // Let the server see the page go and free its side of the connection.
        m_page->socket().close();
        QVERIFY(m_page->waitForDisconnected());
        m_page.reset();
        // Runs the event loop for a while, so the server can handle the disconnect.
        QTest::qWait(100);
        // Objects given to deleteLater() are destroyed here by an explicit delivery, before the
        // server they belong to goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // From here on in reverse order of construction: the server uses the handlers and the
        // session, the handlers use the session, and the stack uses the keyboards' transport.
        m_server.reset();
        m_commands.reset();
        m_stack.reset();
        m_stackKeyboards.reset();
    }

    void startsWithoutKeyboard() {
        VirtualHidTransport noKeyboards{QString()};
        HID_API manager(noKeyboards);
        // Before any search the link kind already reads as cable, although there is no keyboard.
        QVERIFY(manager.isCable);
        QCOMPARE(manager.currentDevice(), nullptr);
    }

    void cableKeyboardFound_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("reportId");
        QTest::addColumn<int>("extraDelay");
        QTest::newRow("03 model") << kCodeA << 6 << 0;
        // The model decides both values: the code starting with 03 gets report 6 and no extra
        // delay, the one starting with 0a gets report 9 and a delay of 15.
        QTest::newRow("0a model") << kCode0a << 9 << 15;
    }
    void cableKeyboardFound() {
        QFETCH(QString, code);
        QFETCH(int, reportId);
        QFETCH(int, extraDelay);
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(code));
        HID_API manager(f.transport);
        QVERIFY(manager.initializationHids(code, 0x1209, 0x0007, true));
        const HidDevicePtr current = manager.currentDevice();
        QVERIFY(isValidRecord(current.get()));
        // The path tells which of the keyboard's collections was taken, which the ids alone could
        // not.
        QCOMPARE(current->path, f.keyboards.collectionPaths(0)[kLighting]);
        QCOMPARE(current->deviceCode, code);
        QCOMPARE(current->linkKind.load(), HidDeviceRecord::kLinkCable);
        QCOMPARE(int(current->reportId), reportId);
        QCOMPARE(int(current->extraDelay), extraDelay);
        QCOMPARE(manager.devices.size(), 1);
        // The map is keyed by the instance number, and it holds the same record as
        // currentDevice(), not a second one.
        QCOMPARE(manager.devices.value(current->instanceNumber), current);
        QCOMPARE(manager.code, code);
        QCOMPARE(manager.vid, quint16(0x1209));
        QCOMPARE(openHandles(f.keyboards, 0), 1); // every other collection closed again
        // Frames reach the keyboard on the report the query chose.
        unsigned char frame[520] = {};
        // Bytes 0 to 7 are the header that sendCableFrame() fills in, so byte 8 is the first one
        // of the frame's own data.
        frame[8] = 0x40;
        QCOMPARE(sendCableFrame(current.get(), frame), 520);
        QVERIFY(f.keyboards.waitForReports(1, 2000));
        QCOMPARE(int(f.keyboards.reports().first().reportId), reportId);
        // The page belongs to the shared stack, so a search on this separate manager must not
        // reach it.
        QVERIFY(m_page->noTextWithin(50));
    }

    void wirelessKeyboardFound() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeB)); // other ids: not enumerated
        f.keyboards.addKeyboard(KeyboardSpec::wireless(kCodeA));
        HID_API manager(f.transport);
        QVERIFY(manager.initializationHids(kCodeA, 0x1209, 0x0008, false));
        const HidDevicePtr current = manager.currentDevice();
        QCOMPARE(current->path, f.keyboards.collectionPaths(1)[kReceiver]);
        QCOMPARE(current->linkKind.load(), HidDeviceRecord::kLinkWireless);
        QVERIFY(isWirelessLink(current.get()));
        // The receiver is sent four code queries here, where a cable keyboard gets one. The cable
        // keyboard is not even opened, because product id 0x0008 leaves it out of the list.
        QCOMPARE(f.keyboards.counters(1).codeQueries, 4);
        QCOMPARE(f.keyboards.counters(0).opened, 0);
    }

    // Two collections of one interface both fit: only the first is kept (and asked).
    void twoCollectionsOfOneInterface() {
        VirtualKeyboardFixture f;
        KeyboardSpec spec = KeyboardSpec::cable(kCodeA);
        CollectionSpec second = spec.collections[kLighting];
        // The copy keeps the interface and instance number of the first and differs only in its
        // collection number, so both compete for one entry in the device map. Appended to the
        // cable spec's three collections, it has index 3 in the checks below.
        second.collectionNumber = 3;
        spec.collections.append(second);
        f.keyboards.addKeyboard(spec);
        HID_API manager(f.transport);
        QVERIFY(manager.initializationHids(kCodeA, 0, 0, true));
        QCOMPARE(manager.currentDevice()->path, f.keyboards.collectionPaths(0)[kLighting]);
        QCOMPARE(f.keyboards.counters(0).codeQueries, 1);
        QCOMPARE(f.keyboards.openHandleCount(0, kLighting), 1);
        QCOMPARE(f.keyboards.openHandleCount(0, 3), 0);
        QCOMPARE(f.keyboards.counters(0).opened, 2); // both lighting collections were looked at
    }

    // Several collections answer with the code: the highest instance number wins,
    // whatever the order of enumeration.
    void highestInstanceWins() {
        VirtualKeyboardFixture f;
        KeyboardSpec high = KeyboardSpec::cable(kCodeA);
        // The winner is added first and the low number last, so taking the last match would give
        // 0x10. The keyboard with another code has the highest number, 0x40, so picking by number
        // without checking the code would fail as well.
        high.collections[kLighting].instance = 0x30;
        KeyboardSpec low = KeyboardSpec::cable(kCodeA);
        low.collections[kLighting].instance = 0x10;
        KeyboardSpec other = KeyboardSpec::cable(kCodeB);
        other.collections[kLighting].instance = 0x40;
        f.keyboards.addKeyboard(high);
        f.keyboards.addKeyboard(other);
        f.keyboards.addKeyboard(low);
        HID_API manager(f.transport);
        QVERIFY(manager.initializationHids(kCodeA, 0x1209, 0x0007, true));
        const HidDevicePtr current = manager.currentDevice();
        QCOMPARE(current->instanceNumber, 0x30u);
        QCOMPARE(current->path, f.keyboards.collectionPaths(0)[kLighting]);
        // The beaten match, 0x10, is taken out of the map and not merely passed over.
        QCOMPARE(manager.devices.keys(), QList<quint32>{0x30});
        // Each keyboard is asked once, also after the first match, since a later one could have a
        // higher instance number.
        for (int k = 0; k < 3; ++k)
            QCOMPARE(f.keyboards.counters(k).codeQueries, 1);
        QCOMPARE(openHandles(f.keyboards, 0), 1);
        QCOMPARE(openHandles(f.keyboards, 1), 0);
        QCOMPARE(openHandles(f.keyboards, 2), 0);
    }

    void notFound_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("cable");
        QTest::addColumn<int>("opened");
        // Only the lighting collection is opened; the typing and consumer ones never are.
        QTest::newRow("empty code: no candidates") << QString() << true << 0;
        QTest::newRow("no keyboard answers the code") << kCodeB << true << 1;
        // This search compares the code exactly; openDeviceByCode() accepts the same capital
        // letter, as openDeviceByCodeCable() shows.
        QTest::newRow("letter case differs") << QStringLiteral("0300000000A4") << true << 1;
        // The cable keyboard's vendor collection passes on its usage page and is opened, then
        // turned down because its report lengths are not a receiver's.
        QTest::newRow("no wireless collection") << kCodeA << false << 1;
    }
    void notFound() {
        QFETCH(QString, code);
        QFETCH(bool, cable);
        QFETCH(int, opened);
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        HID_API manager(f.transport);
        // Drops what earlier tests may have left, so that the check below is about this search.
        m_page->texts().clear();
        QVERIFY(!manager.initializationHids(code, 0x1209, 0x0007, cable));
        QVERIFY(m_page->noTextWithin(50));
        QCOMPARE(manager.currentDevice(), nullptr);
        QVERIFY(manager.devices.isEmpty());
        QCOMPARE(f.keyboards.counters(0).opened, opened);
        // Whatever was opened for a look has to be closed again when the search fails.
        QCOMPARE(openHandles(f.keyboards, 0), 0);
    }

    // Odd report lengths, a silent keyboard, a keyboard that went away: refused, not crashed.
    void badKeyboards() {
        VirtualKeyboardFixture f;
        KeyboardSpec odd = KeyboardSpec::cable(kCodeA);
        // One byte short of the 520 a cable keyboard has, and the input length of 21 is one more
        // than a receiver's 20, so this collection fits neither kind.
        odd.collections[kLighting].featureLength = 519;
        odd.collections[kLighting].inputLength = 21;
        f.keyboards.addKeyboard(odd);
        KeyboardSpec silent = KeyboardSpec::cable(kCodeA);
        // This one has the right lengths and fails only later, when no answer comes to the query.
        silent.answersQueries = false;
        f.keyboards.addKeyboard(silent);
        HID_API manager(f.transport);
        QVERIFY(!manager.initializationHids(kCodeA, 0, 0, true));
        QVERIFY(!manager.initializationHids(kCodeA, 0, 0, false));
        QCOMPARE(manager.openDeviceByCode(kCodeA, 0, 0, 9, true), nullptr);
        // One audio mode query after three searches: an unanswered one is not sent again.
        QCOMPARE(f.keyboards.counters(1).audioModeQueries, 1);
        // With the server gone, both ways of searching have to end in an ordinary failure.
        f.keyboards.stop();
        QVERIFY(!manager.initializationHids(kCodeA, 0, 0, true));
        QCOMPARE(manager.openDeviceByCode(kCodeA, 0, 0, 9, false), nullptr);
        m_page->texts().clear();
    }

    // Numeric ids in ChangeDevice search with ids 0, which list every HID device the user may
    // open: a security key and a mouse beside the keyboards are never opened, let alone
    // written to, whichever search runs.
    void otherDevicesGetNothing_data() {
        QTest::addColumn<bool>("byCode");
        QTest::addColumn<bool>("cable");
        QTest::newRow("open by code, cable") << true << true;
        QTest::newRow("open by code, wireless") << true << false;
        QTest::newRow("initialisation, cable") << false << true;
        QTest::newRow("initialisation, wireless") << false << false;
    }
    void otherDevicesGetNothing() {
        QFETCH(bool, byCode);
        QFETCH(bool, cable);
        VirtualKeyboardFixture f;
        KeyboardSpec fido;
        fido.code = kCodeA; // would answer a code query like the keyboard
        fido.vendorId = 0x1050;
        fido.productId = 0x0407;
        fido.product = QStringLiteral("Security Key");
        // Input and output of 64 bytes are the same as a cable keyboard's, so it is the usage
        // page, 0xF1D0, that has to keep this key from being opened.
        fido.collections = {CollectionSpec{0, 1, 0xF1D0, 0x0001, 64, 64, 0, 0}};
        KeyboardSpec mouse;
        mouse.vendorId = 0x046d;
        mouse.productId = 0xc077;
        mouse.product = QStringLiteral("Optical Mouse");
        mouse.collections = {CollectionSpec{0, 1, 0x0001, 0x0002, 5, 0, 0, 0}};
        // Listed before the keyboards, so a search meets them first.
        const int fidoKey = f.keyboards.addKeyboard(fido);
        const int mouseKey = f.keyboards.addKeyboard(mouse);
        const int keyboard = f.keyboards.addKeyboard(cable ? KeyboardSpec::cable(kCodeA)
                                                           : KeyboardSpec::wireless(kCodeA));
        HID_API manager(f.transport);
        HidDevicePtr found;
        if (byCode) {
            found = manager.openDeviceByCode(kCodeA, 0, 0, 9, cable);
        } else {
            QVERIFY(manager.initializationHids(kCodeA, 0, 0, cable));
            found = manager.currentDevice();
        }
        QVERIFY(isValidRecord(found.get()));
        QCOMPARE(found->path, f.keyboards.collectionPaths(keyboard)[cable ? kLighting : kReceiver]);
        // The opened counter is the strict part: a device that was opened and closed again
        // unwritten would fail here too.
        for (int other : {fidoKey, mouseKey}) {
            const KeyboardCounters counters = f.keyboards.counters(other);
            QCOMPARE(counters.opened, 0);
            QCOMPARE(counters.outputReports, 0);
            QCOMPARE(counters.featureReports, 0);
        }
        // openDeviceByCode() leaves its record to the caller, so it is closed here; the record of
        // the other search is the manager's current one.
        if (byCode)
            hidClose(found.get());
    }

    // What a lighting collection is: a vendor-defined usage page and the keyboards' exact
    // report lengths (counted with the report-id byte). A collection that fails on its usage
    // page is never opened; one that fails on its lengths is closed unwritten.
    void onlyLightingCollections_data() {
        QTest::addColumn<int>("usagePage");
        QTest::addColumn<uint>("input");
        QTest::addColumn<uint>("output");
        QTest::addColumn<uint>("feature");
        QTest::addColumn<bool>("cable");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("opened");
        QTest::newRow("cable") << 0xFF00 << 64u << 64u << 520u << true << true << 1;
        // The vendor pages run from 0xFF00 to 0xFFFF. This row takes the upper end, and the row
        // with 0xFEFF sits just below the lower one.
        QTest::newRow("cable, last vendor page")
            << 0xFFFF << 64u << 64u << 520u << true << true << 1;
        QTest::newRow("receiver") << 0xFF00 << 20u << 20u << 0u << false << true << 1;
        QTest::newRow("page below the vendor's")
            << 0xFEFF << 64u << 64u << 520u << true << false << 0;
        QTest::newRow("FIDO page") << 0xF1D0 << 64u << 64u << 520u << true << false << 0;
        QTest::newRow("receiver lengths, desktop page")
            << 0x0001 << 20u << 20u << 0u << false << false << 0;
        // The lengths already include the report-id byte, so 65 is one too many. The page is
        // right, which is why this row and the next two expect one open.
        QTest::newRow("65-byte reports") << 0xFF00 << 65u << 65u << 520u << true << false << 1;
        QTest::newRow("no feature report") << 0xFF00 << 64u << 64u << 0u << true << false << 1;
        QTest::newRow("21-byte reports") << 0xFF00 << 21u << 21u << 0u << false << false << 1;
    }
    void onlyLightingCollections() {
        QFETCH(int, usagePage);
        QFETCH(uint, input);
        QFETCH(uint, output);
        QFETCH(uint, feature);
        QFETCH(bool, cable);
        QFETCH(bool, found);
        QFETCH(int, opened);
        VirtualKeyboardFixture f;
        KeyboardSpec spec = KeyboardSpec::cable(kCodeA);
        // The spec's own collections are replaced by this single one, so it has index 0 in the
        // handle check below.
        spec.collections = {
            CollectionSpec{1, 1, quint16(usagePage), 0x0001, input, output, feature, 0}};
        f.keyboards.addKeyboard(spec);
        HID_API manager(f.transport);
        const HidDevicePtr r = manager.openDeviceByCode(kCodeA, 0, 0, 9, cable);
        QCOMPARE(isValidRecord(r.get()), found);
        const KeyboardCounters counters = f.keyboards.counters(0);
        QCOMPARE(counters.opened, opened);
        // Only refusals are checked for silence, since an accepted cable keyboard has been queried
        // and its counters are not zero.
        if (!found) {
            QCOMPARE(counters.outputReports, 0);
            QCOMPARE(counters.featureReports, 0);
            QCOMPARE(f.keyboards.openHandleCount(0, 0), 0);
        }
        if (r)
            hidClose(r.get());
    }

    // The keyboard dies while current: frames fail, and a new search finds nothing.
    void keyboardDiesMidSession() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        HID_API manager(f.transport);
        QVERIFY(manager.initializationHids(kCodeA, 0, 0, true));
        f.keyboards.stop();
        unsigned char frame[520] = {};
        // The record is still the current one after the keyboard has gone; the loss shows only as
        // -1 from the send.
        QCOMPARE(sendCableFrame(manager.currentDevice().get(), frame), -1);
        m_page->texts().clear();
        QVERIFY(!manager.initializationHids(kCodeA, 0, 0, true));
        // A failed search also clears the current keyboard, so the dead record does not stay in
        // use.
        QCOMPARE(manager.currentDevice(), nullptr);
    }

    void openDeviceByCodeCable() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeB));
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        // Set on the second keyboard, index 1; the values 5 and 2 must come back in the record's
        // audioMode and sideMode.
        f.keyboards.setAudioMode(1, 5, 2);
        HID_API manager(f.transport);
        // The capital A still finds the keyboard whose code has a small one, as this search
        // ignores letter case.
        const HidDevicePtr r =
            manager.openDeviceByCode(QStringLiteral("0300000000A4"), 0x1209, 0x0007, 9, true);
        QVERIFY(isValidRecord(r.get()));
        QCOMPARE(r->path, f.keyboards.collectionPaths(1)[kLighting]);
        QCOMPARE(r->deviceCode, QStringLiteral("0300000000A4")); // as asked
        // The report id is the fourth argument handed back. initializationHids() finds 6 for this
        // model by its query, so 9 shows that the caller's value was used.
        QCOMPARE(int(r->reportId), 9);
        QCOMPARE(int(r->audioMode), 5);
        QCOMPARE(int(r->sideMode), 2);
        // The first keyboard has another code, so it must be closed again before the search goes
        // on.
        QCOMPARE(openHandles(f.keyboards, 0), 0);
        QCOMPARE(openHandles(f.keyboards, 1), 1);
        QCOMPARE(manager.currentDevice(), nullptr); // the caller decides
        hidClose(r.get());
        QCOMPARE(manager.openDeviceByCode(QStringLiteral("0300000000cd"), 0x1209, 0x0007, 9, true),
                 nullptr);
        QCOMPARE(manager.openDeviceByCode(QString(), 0x1209, 0x0007, 9, true), nullptr);
        // Closing the record released its handle, and the two failed searches left none behind.
        QCOMPARE(openHandles(f.keyboards, 1), 0);
    }

    // A wireless receiver is taken without asking it anything.
    void openDeviceByCodeWireless() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        f.keyboards.addKeyboard(KeyboardSpec::wireless(kCodeB));
        f.keyboards.addKeyboard(KeyboardSpec::wireless(kCodeB));
        HID_API manager(f.transport);
        // Asks for kCodeA although both receivers were set up with kCodeB. The first one is taken
        // all the same, and its record carries the code that was asked for.
        const HidDevicePtr r = manager.openDeviceByCode(kCodeA, 0, 0, 9, false);
        QVERIFY(isValidRecord(r.get()));
        QCOMPARE(r->path, f.keyboards.collectionPaths(1)[kReceiver]);
        QCOMPARE(r->deviceCode, kCodeA);
        QCOMPARE(f.keyboards.counters(1).codeQueries, 0);
        QCOMPARE(f.keyboards.counters(1).malformed, 0);
        // The cable keyboard comes first in the list, and its vendor collection does not have a
        // receiver's lengths, so it must not stay open.
        QCOMPARE(openHandles(f.keyboards, 0), 0);
        QCOMPARE(f.keyboards.counters(2).opened, 0); // the search stopped at the first
        hidClose(r.get());
    }

    void parking() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeB));
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000cd")));
        HID_API manager(f.transport);
        const HidDevicePtr a = manager.openDeviceByCode(kCodeA, 0, 0, 9, true);
        const HidDevicePtr b = manager.openDeviceByCode(kCodeB, 0, 0, 9, true);
        const HidDevicePtr c =
            manager.openDeviceByCode(QStringLiteral("0300000000cd"), 0, 0, 9, true);
        QVERIFY(a && b && c);
        manager.parkDevice(a);
        manager.parkDevice(a); // already there
        manager.parkDevice(b);
        manager.parkDevice(c);
        // Four calls leave three entries: parking the same record twice changes nothing.
        QCOMPARE(manager.parked.size(), 3);
        // A second record of a parked interface is not kept open behind the map's back.
        const HidDevicePtr a2 = manager.openDeviceByCode(kCodeA, 0, 0, 9, true);
        // a2 has the instance number of a, which is the key of the parked map. The newcomer is
        // closed and the first record keeps its place.
        manager.parkDevice(a2);
        QVERIFY(!isValidRecord(a2.get()));
        QCOMPARE(manager.parked.value(a->instanceNumber), a);

        // A parked record that was closed elsewhere is dropped; other models are closed.
        hidClose(c.get());
        // One call settles the whole park: a is returned and stays parked, b is closed as another
        // model, and c, already closed, is removed.
        QCOMPARE(manager.findParkedDevice(kCodeA), a);
        QVERIFY(isValidRecord(a.get()));
        QVERIFY(!isValidRecord(b.get()));
        QCOMPARE(manager.parked.values(), QList<HidDevicePtr>{a});
        QCOMPARE(openHandles(f.keyboards, 1), 0);
        // Looking for a code that is not parked empties the park, and a is closed because it is
        // not the current keyboard.
        QCOMPARE(manager.findParkedDevice(kCodeB), nullptr);
        QVERIFY(manager.parked.isEmpty());
        QVERIFY(!isValidRecord(a.get()));
    }

    // The record found in the park and made current is not closed by a later search.
    void parkedRecordInUseIsKept() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        HID_API manager(f.transport);
        const HidDevicePtr a = manager.openDeviceByCode(kCodeA, 0, 0, 9, true);
        manager.parkDevice(a);
        // findParkedDevice() leaves the record in the park, so from here on it is both parked and
        // current.
        manager.setCurrentDevice(manager.findParkedDevice(kCodeA));
        // In parking() the same call closes a. Here it must not, because frames still go to the
        // current record.
        QCOMPARE(manager.findParkedDevice(kCodeB), nullptr);
        QVERIFY(isValidRecord(a.get()));
        QCOMPARE(manager.currentDevice(), a);
    }

    // The page went away: the keyboard is dropped and closed; nothing keeps pointing at it.
    void resetDevice() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        HID_API manager(f.transport);
        QVERIFY(manager.initializationHids(kCodeA, 0x1209, 0x0007, true));
        const HidDevicePtr dropped = manager.currentDevice();
        // The record is now in three places, as current keyboard, in devices and in parked, and
        // the reset has to clear them all.
        manager.parkDevice(dropped);
        manager.resetDevice();
        QCOMPARE(manager.vid, quint16(0));
        QCOMPARE(manager.pid, quint16(0));
        QCOMPARE(manager.currentDevice(), nullptr);
        // The pointer held by the test keeps the record itself alive, so it can be seen that it
        // was closed and not just let go.
        QVERIFY(!isValidRecord(dropped.get()));
        QVERIFY(manager.devices.isEmpty());
        QVERIFY(manager.parked.isEmpty());
        // The ids go back to 0, but the code of the last search is kept.
        QCOMPARE(manager.code, kCodeA);
        QCOMPARE(openHandles(f.keyboards, 0), 0);
        manager.resetDevice(); // nothing current: nothing happens
        // The next page starts afresh.
        QVERIFY(manager.initializationHids(kCodeA, 0x1209, 0x0007, true));
        QVERIFY(isValidRecord(manager.currentDevice().get()));
    }

    // The draw thread may be in the middle of a frame when the page goes away.
    void resetWhileDrawing() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::wireless(kCodeA));
        HID_API manager(f.transport);
        QVERIFY(manager.initializationHids(kCodeA, 0, 0, false));
        std::atomic<bool> stop{false};
        std::atomic<int> frames{0};
        std::thread drawer([&] {
            QByteArray frame(520, '\0');
            // Fills the first byte of 129 groups of three, starting at byte 8: k = 0 writes 1 to
            // byte 8, and k = 128 writes to byte 392, well inside the 520.
            for (int k = 0; k < 129; ++k)
                frame[8 + 3 * k] = char(k + 1);
            while (!stop.load()) {
                // As the draw thread does: take the current keyboard for this frame.
                const HidDevicePtr device = manager.currentDevice();
                // After the reset there is no current keyboard, and the loop goes round without
                // sending until it is told to stop.
                if (!device)
                    continue;
                // Only a positive result counts as a frame; a send that the close cut short does
                // not.
                if (sendColourGroups(device.get(), reinterpret_cast<unsigned char*>(frame.data())) >
                    0)
                    ++frames;
            }
        });
        // Waits until the drawer is really sending, so that the reset falls among running frames.
        QTRY_VERIFY(frames.load() >= 2);
        // The reset comes before the stop flag on purpose: the other way round, the drawer could
        // be finished before the keyboard is closed.
        manager.resetDevice();
        stop = true;
        // The thread uses the manager, the flag and the counter by reference, so it has to end
        // before these locals do.
        drawer.join();
        QCOMPARE(openHandles(f.keyboards, 0), 0);
        // Runs cut short by the close are counted, never mistaken for frames.
        QVERIFY(f.keyboards.counters(0).reports >= 2);
    }

    // The last page disconnecting drops the keyboard through the server; another page that
    // comes and goes meanwhile leaves it open.
    void pageDisconnectResets() {
        // The server is tied to the stack's manager, so this test needs the shared fixture and not
        // one of its own.
        VirtualKeyboardFixture& f = *m_stackKeyboards;
        f.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        HID_API& manager = m_stack->devices;
        QVERIFY(manager.initializationHids(kCodeA, 0x1209, 0x0007, true));
        testsupport::WsClient other;
        QVERIFY(other.connectTo(m_server->serverPort()));
        // Two connections are m_page and the new one. Waiting for the count makes sure that the
        // server has seen the second page before it leaves.
        QVERIFY(QTest::qWaitFor([this] { return m_server->connectionCount() == 2; }, 2000));
        other.socket().close();
        QVERIFY(QTest::qWaitFor([this] { return m_server->connectionCount() == 1; }, 2000));
        QVERIFY(manager.currentDevice() != nullptr);
        QCOMPARE(openHandles(f.keyboards, 0), 1);

        m_page->socket().close();
        // The server learns of the closed page through the event loop, so the check is repeated
        // until the keyboard is dropped.
        QTRY_COMPARE(manager.currentDevice(), nullptr);
        QCOMPARE(openHandles(f.keyboards, 0), 0);
        QCOMPARE(manager.vid, quint16(0));
        // cleanupTestCase() closes m_page and waits for its disconnect, so a connected page has to
        // be there again.
        m_page = std::make_unique<testsupport::WsClient>();
        QVERIFY(m_page->connectTo(m_server->serverPort()));
    }
};

QTEST_MAIN(TestHidApi)
#include "tst_hidapi.moc"
