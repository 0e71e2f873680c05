// Arrivals and removals as the virtual keyboard reports them: which event lines become a
// device change, and with which ids.

#include "device/HotplugSource.h"
#include "device/hid/virtual/VirtualHotplugSource.h"

#include <QSignalSpy>
#include <QTest>

using korvelin::HotplugSource;
using korvelin::VirtualHotplugSource;

// Hands single lines to VirtualHotplugSource::handleLine() and counts the deviceChanged signals
// that come out. A line has to be an arrival or removal event of the keyboard or mouse class with
// ids in its name; other lines must pass without a signal. No keyboard is served, as the lines are
// given directly.
class TestVirtualHotplugSource : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void virtualEvents_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("arrived");
        // Escaped twice, for C++ and for JSON: the eight backslashes at the start are four in the
        // line and two in the parsed name.
        const QByteArray name = "\\\\\\\\?\\\\hid#vid_1209&pid_0007&mi_01&col02#7&2f1c3d4&0&0001#{"
                                "4d1e55b2-f16f-11cf-88cb-001111000030}";
        QTest::newRow("keyboard arrival")
            << "{\"event\":\"arrival\",\"name\":\"" + name +
                   "\",\"classGuid\":\"{884B96C3-56EF-11D1-BC8C-00A0C91405DD}\"}"
            << 1 << true;
        QTest::newRow("mouse removal, lower-case guid")
            << "{\"event\":\"removal\",\"name\":\"" + name +
                   "\",\"classGuid\":\"{378de44c-56ef-11d1-bc8c-00a0c91405dd}\"}"
            << 1 << false;
        QTest::newRow("other class")
            << "{\"event\":\"arrival\",\"name\":\"" + name +
                   "\",\"classGuid\":\"{4D1E55B2-F16F-11CF-88CB-001111000030}\"}"
            << 0 << false;
        QTest::newRow("reply, not an event") << QByteArray("{\"id\":1}") << 0 << false;
        QTest::newRow("garbage") << QByteArray("\x01\x02not json") << 0 << false;
        // The class fits, but the name holds no vid and pid to report.
        QTest::newRow("name without ids")
            << QByteArray("{\"event\":\"arrival\",\"name\":\"x\",\"classGuid\":\"{884B96C3-56EF-"
                          "11D1-BC8C-00A0C91405DD}\"}")
            << 0 << false;
    }
    void virtualEvents() {
        QFETCH(QByteArray, line);
        QFETCH(int, count);
        VirtualHotplugSource source(QStringLiteral("/nonexistent"));
        QSignalSpy spy(&source, &HotplugSource::deviceChanged);
        source.handleLine(line);
        QCOMPARE(spy.size(), count);
        if (count) {
            // Only a recorded signal can be read, so the arrived column is unused in rows with
            // count 0.
            QTEST(spy.at(0).at(0).toBool(), "arrived");
            QCOMPARE(spy.at(0).at(1).value<quint16>(), quint16(0x1209));
            QCOMPARE(spy.at(0).at(2).value<quint16>(), quint16(0x0007));
        }
    }
};

QTEST_GUILESS_MAIN(TestVirtualHotplugSource)
#include "tst_virtualhotplugsource.moc"
