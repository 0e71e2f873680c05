// The built korvelin with its OpenRGB SDK server on, a keyboard served from this test and a
// page connected, driven by a small SDK client of the test's own: what the client reads of
// the keyboard, what reaches the keys, how the page and the client share them, and what the
// server refuses.
#include "MusicWav.h"
#include "OtherUser.h"
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <unistd.h>

using namespace testsupport;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::ReportKind;

namespace {

// Names the first keyboard that Rig adds: the Uuid is its id with 0x in front, and the Pid tells
// it from the second model, which has 0008.
const QJsonObject kKeyboardA{
    {"Uuid", "0x0300000000a4"}, {"ConnectType", "USB"}, {"Vid", "1209"}, {"Pid", "0007"}};

// Marks a cell of the key map that has no LED. Zero could not serve, since it is the index of the
// first LED.
constexpr quint32 kNoLed = 0xFFFFFFFFu;

// The protocol's numbers are little-endian whatever the byte order of the machine: 5 becomes 05 00
// 00 00.
QByteArray u32(quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}
QByteArray u16(quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 2);
}
// A colour takes four bytes on the wire, and the last one is zero. The explicit length keeps that
// zero and any zero channel, at which a C string would end.
QByteArray rgb(quint8 r, quint8 g, quint8 b) {
    const char bytes[4] = {char(r), char(g), char(b), '\0'};
    return QByteArray(bytes, 4);
}

// Reads the little-endian fields of a reply front to back; a read past the end fails all.
class FieldReader {
public:
    explicit FieldReader(const QByteArray& bytes) : m_bytes(bytes) {}
    bool ok() const { return m_ok; }
    // True only when the last byte was read and nothing failed, so bytes left over in a reply
    // count as an error too.
    bool atEnd() const { return m_ok && m_pos == m_bytes.size(); }
    // Returns 0 after a failure, so a count read from a broken reply starts no loop.
    quint16 u16() {
        const QByteArray b = take(2);
        return m_ok ? qFromLittleEndian<quint16>(b.constData()) : 0;
    }
    quint32 u32() {
        const QByteArray b = take(4);
        return m_ok ? qFromLittleEndian<quint32>(b.constData()) : 0;
    }
    // The length counts the NUL, which must be there.
    QByteArray string() {
        // "Off" arrives with length 4, its three letters and the NUL. An empty string has length
        // 1, so a length of 0 is malformed and fails the reader.
        const quint16 length = u16();
        QByteArray b = take(length);
        if (!m_ok || length == 0 || !b.endsWith('\0')) {
            m_ok = false;
            return {};
        }
        b.chop(1);
        return b;
    }

private:
    QByteArray take(qsizetype n) {
        // Compares with what remains instead of adding to the position, which cannot overflow.
        // Once m_ok is false it stays false, so the parser may read on and test the result once at
        // the end.
        if (!m_ok || n > m_bytes.size() - m_pos) {
            m_ok = false;
            return {};
        }
        m_pos += n;
        return m_bytes.mid(m_pos - n, n);
    }
    QByteArray m_bytes;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

// Fields that an older protocol version does not carry keep their zero, as the brightness values
// do below version 3.
struct SdkMode {
    QByteArray name;
    quint32 value = 0, flags = 0, speedMin = 0, speedMax = 0, brightnessMin = 0, brightnessMax = 0,
            coloursMin = 0, coloursMax = 0, speed = 0, brightness = 0, direction = 0,
            colourMode = 0;
    QList<QByteArray> colours; // 4 bytes each
};

// The zone fields have room for one zone; `zones` keeps the number announced, which the test
// requires to be 1. The -1 defaults differ from the values a reply is expected to bring, so an
// unread field is noticed.
struct SdkController {
    quint32 dataSize = 0;
    qint32 type = -1;
    QByteArray name, vendor, description, version, serial, location;
    QList<SdkMode> modes;
    qint32 activeMode = -1;
    QByteArray zoneName;
    qint32 zoneType = -1;
    quint32 ledsMin = 0, ledsMax = 0, ledsCount = 0;
    quint32 height = 0, width = 0;
    // Row after row, `width` cells each: the cell in row y and column x is at y * width + x.
    QList<quint32> map;
    QList<QByteArray> ledNames;
    QList<quint32> ledValues;
    QList<QByteArray> colours;
    quint32 zoneFlags = 0, flags = 0;
    quint16 altNames = 0;
    int zones = 0;
};

// The controller data of one reply as the protocol lays it out in `version`.
std::optional<SdkController> parseController(const QByteArray& payload, quint32 version) {
    FieldReader r(payload);
    SdkController c;
    // The leading size counts itself, so it has to equal the length of the whole payload; this is
    // checked at the end, once all else has been read.
    c.dataSize = r.u32();
    c.type = qint32(r.u32());
    c.name = r.string();
    // Fields that came with later versions are read only from that version on. Reading one too
    // many or too few would shift everything after it, and the check at the end would fail.
    if (version >= 1)
        c.vendor = r.string();
    c.description = r.string();
    c.version = r.string();
    c.serial = r.string();
    c.location = r.string();
    const quint16 modes = r.u16();
    c.activeMode = qint32(r.u32());
    // r.ok() ends the loop at the first failed read, so a large count in a cut-off reply does not
    // add thousands of empty modes.
    for (int i = 0; i < modes && r.ok(); ++i) {
        SdkMode m;
        m.name = r.string();
        m.value = r.u32();
        m.flags = r.u32();
        m.speedMin = r.u32();
        m.speedMax = r.u32();
        if (version >= 3) {
            m.brightnessMin = r.u32();
            m.brightnessMax = r.u32();
        }
        m.coloursMin = r.u32();
        m.coloursMax = r.u32();
        m.speed = r.u32();
        if (version >= 3)
            m.brightness = r.u32();
        m.direction = r.u32();
        m.colourMode = r.u32();
        const quint16 n = r.u16();
        for (int k = 0; k < n && r.ok(); ++k)
            m.colours << u32(r.u32());
        c.modes << m;
    }
    c.zones = r.u16();
    for (int z = 0; z < c.zones && r.ok(); ++z) {
        c.zoneName = r.string();
        c.zoneType = qint32(r.u32());
        c.ledsMin = r.u32();
        c.ledsMax = r.u32();
        c.ledsCount = r.u32();
        const quint16 matrixLength = r.u16();
        // The length covers height and width plus four bytes a cell: 6 rows of 18 give 8 + 4 * 108
        // = 440. A length of 0 means that the zone has no map and that neither number follows.
        if (matrixLength > 0) {
            c.height = r.u32();
            c.width = r.u32();
            if (matrixLength != 8 + 4 * c.height * c.width)
                return std::nullopt;
            for (quint32 i = 0; i < c.height * c.width && r.ok(); ++i)
                c.map << r.u32();
        }
        // Segments are not parsed, so the count has to be 0; with others present the reads that
        // follow would start at the wrong place.
        if (version >= 4 && r.u16() != 0) // segments
            return std::nullopt;
        if (version >= 5)
            c.zoneFlags = r.u32();
    }
    const quint16 leds = r.u16();
    for (int i = 0; i < leds && r.ok(); ++i) {
        c.ledNames << r.string();
        c.ledValues << r.u32();
    }
    const quint16 colours = r.u16();
    for (int i = 0; i < colours && r.ok(); ++i)
        c.colours << u32(r.u32());
    if (version >= 5) {
        c.altNames = r.u16();
        c.flags = r.u32();
    }
    // The one place where failed reads, surplus bytes and a wrong size field all turn into an
    // empty result.
    if (!r.atEnd() || c.dataSize != quint32(payload.size()))
        return std::nullopt;
    return c;
}

struct SdkPacket {
    quint32 dev = 0;
    quint32 id = 0;
    QByteArray payload;
};

// The test's SDK client: one request at a time, the device-list notices counted aside.
class SdkClient {
public:
    bool connectTo(quint16 port) {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(3000);
    }
    void send(quint32 dev, quint32 id, const QByteArray& payload = {}) {
        // The header is 16 bytes: the four letters, then device, packet id and payload size. The
        // size leaves the header out, so a request without data carries 0.
        sendRaw("ORGB" + u32(dev) + u32(id) + u32(quint32(payload.size())) + payload);
    }
    // Sends bytes as they are, which lets a test put broken headers on the wire that send() would
    // not build.
    void sendRaw(const QByteArray& bytes) {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // The next packet that is not a notice; none after `ms`.
    std::optional<SdkPacket> next(int ms = 3000) {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            // Packets already received are handed out before the time is looked at, so a reply in
            // the buffer is returned even when the wait is over.
            while (auto p = take()) {
                // Notices can arrive between a request and its reply. Returned from here, one
                // would be taken for the answer, so it is only counted.
                if (p->id == 100) {
                    ++notices;
                    continue;
                }
                return p;
            }
            if (timer.elapsed() > ms || !pump())
                return std::nullopt;
        }
    }
    bool noticeWithin(int ms) {
        // Only a notice counted after this point ends the wait with success; those that next() has
        // counted before do not.
        const int before = notices;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            while (auto p = take()) {
                if (p->id == 100)
                    ++notices;
                else
                    m_early << *p;
            }
            if (notices > before)
                return true;
            if (!pump())
                return false;
        }
        return false;
    }
    bool closedWithin(int ms) {
        return QTest::qWaitFor(
            [this] {
                // Reads on while it waits, so bytes that the server sent before it closed remain
                // in m_buffer and a later next() can still find them.
                m_buffer += m_socket.readAll();
                return m_socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
    }
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // Steps 2 to 4 of a connection: the version, the name, the count.
    quint32 handshake(quint32 clientMax, quint32* count) {
        // The requests go out in this order: 40 asks for the version, 50 gives the name, 0 asks
        // for the count. The name gets no reply, so the second packet read belongs to the count.
        send(0, 40, u32(clientMax));
        const auto version = next();
        // The length 14 is given so that the NUL after the 13 letters is sent as part of the name.
        send(0, 50, QByteArray("korvelin-test\0", 14));
        send(0, 0);
        const auto counted = next();
        *count = counted && counted->payload.size() == 4
                     ? qFromLittleEndian<quint32>(counted->payload.constData())
                     : 0xFFFFFFFFu;
        // A missing or malformed reply yields 0xFFFFFFFF, which no caller expects, so the failure
        // shows in the caller's comparison.
        return version && version->id == 40 && version->payload.size() == 4
                   ? qFromLittleEndian<quint32>(version->payload.constData())
                   : 0xFFFFFFFFu;
    }
    std::optional<SdkController> controller(quint32 version, quint32 dev = 0) {
        // A version 0 client sends the request without a payload; from version 1 on the payload
        // says in which layout the reply should be.
        send(dev, 1, version == 0 ? QByteArray() : u32(version));
        const auto reply = next();
        // Device and packet id must both match the request, so the data of another controller is
        // not accepted for this one.
        if (!reply || reply->id != 1 || reply->dev != dev)
            return std::nullopt;
        return parseController(reply->payload, version);
    }

    int notices = 0;

private:
    std::optional<SdkPacket> take() {
        if (!m_early.isEmpty())
            return m_early.takeFirst();
        if (m_buffer.size() < 16)
            return std::nullopt;
        // Bytes that do not begin with the protocol's letters are never handed out; the callers
        // then run into their time limit.
        if (!m_buffer.startsWith("ORGB"))
            return std::nullopt;
        // The payload size is the last field of the header, at offset 12, after the letters at 0,
        // the device at 4 and the id at 8.
        const quint32 size = qFromLittleEndian<quint32>(m_buffer.constData() + 12);
        // A packet may arrive in pieces. It stays in the buffer until its last byte is there, so
        // callers see whole packets only.
        if (quint32(m_buffer.size()) < 16 + size)
            return std::nullopt;
        SdkPacket p;
        p.dev = qFromLittleEndian<quint32>(m_buffer.constData() + 4);
        p.id = qFromLittleEndian<quint32>(m_buffer.constData() + 8);
        p.payload = m_buffer.mid(16, size);
        m_buffer.remove(0, 16 + size);
        return p;
    }
    bool pump() {
        // A closed socket can still hold unread bytes, so the end is reported only when these have
        // been taken too.
        if (m_socket.state() != QAbstractSocket::ConnectedState && !m_socket.bytesAvailable())
            return false;
        // The short wait keeps the loops of the callers turning, so they look at their time limit
        // about every 20 ms.
        m_socket.waitForReadyRead(20);
        m_buffer += m_socket.readAll();
        return true;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    QList<SdkPacket> m_early;
};

// The layout's key grid as the test reads it: rows of frame offsets, -1 for no key.
QList<QList<int>> layoutRows() {
    // The layout is read here from the source folder, without Korvelin's own reader, so that the
    // expected values do not come from the program under test.
    QSettings layout(
        QStringLiteral(KORVELIN_SOURCE_DIR "/resources/Audion_Configs/0300000000a4.ini"),
        QSettings::IniFormat);
    QList<QList<int>> rows;
    const int count = layout.value(QStringLiteral("Key_Columns/Index_numble")).toInt();
    // The rows are numbered from 1 in the file: RowButton_1 becomes rows[0].
    for (int r = 1; r <= count; ++r) {
        const QVariant entry = layout.value(QStringLiteral("Key_Columns/RowButton_%1").arg(r));
        // QSettings turns an entry with unquoted commas into a string list but leaves one without
        // them a plain string, so both forms are handled.
        const QStringList keys = entry.typeId() == QMetaType::QStringList
                                     ? entry.toStringList()
                                     : entry.toString().split(QLatin1Char(','));
        QList<int> row;
        for (const QString& key : keys)
            row << key.trimmed().toInt();
        rows << row;
    }
    return rows;
}

// The keys in the order the client's LEDs come: row by row, left to right.
QList<int> keyOffsets() {
    // The position in this list is the LED's index in the protocol. A key that fills several cells
    // is taken at its first one only: 8, 8, -1, 11 gives 8, 11.
    QList<int> offsets;
    for (const QList<int>& row : layoutRows()) {
        for (int offset : row) {
            if (offset >= 0 && !offsets.contains(offset))
                offsets << offset;
        }
    }
    return offsets;
}

// The order matters: the position of a name is the index a client sends to choose the mode, and
// the constants below point into this list.
const QList<QByteArray> kModeNames = {"Direct",
                                      "Dazzling Rock",
                                      "Clouds Rise And Snow Fly",
                                      "Light Field Change",
                                      "The Gurgling Stream",
                                      "Blooming Passion",
                                      "Dynamic Spectrum",
                                      "Off"};
constexpr int kDirect = 0;
constexpr int kLightField = 3;
constexpr int kGurgling = 4;
constexpr int kOff = 7;

// A mode block for 1101 at `version`: the client sends the mode back as it read it.
QByteArray modeChoice(int index, const SdkMode& m, quint32 version,
                      const QList<QByteArray>& colours) {
    // The name's length includes its NUL. A negative index such as -1 goes out as 0xFFFFFFFF,
    // which a test uses for an index out of range.
    QByteArray block = u32(quint32(index)) + u16(quint16(m.name.size() + 1)) + m.name + '\0' +
                       u32(m.value) + u32(m.flags) + u32(m.speedMin) + u32(m.speedMax);
    if (version >= 3)
        block += u32(m.brightnessMin) + u32(m.brightnessMax);
    block += u32(m.coloursMin) + u32(m.coloursMax) + u32(m.speed);
    if (version >= 3)
        block += u32(m.brightness);
    // The colours come from the argument, not from m.colours, so a test can send a number of
    // colours that the mode does not take.
    block += u32(m.direction) + u32(m.colourMode) + u16(quint16(colours.size()));
    for (const QByteArray& c : colours)
        block += c;
    // The size counts its own four bytes, hence the + 4.
    return u32(quint32(block.size() + 4)) + block;
}

// A count of two bytes, then four bytes per LED, with the size in front: two LEDs make 2 + 8 = 10
// bytes, and the size field says 14.
QByteArray ledsPayload(const QList<QByteArray>& colours) {
    QByteArray body = u16(quint16(colours.size()));
    for (const QByteArray& c : colours)
        body += c;
    return u32(quint32(body.size() + 4)) + body;
}

// A frame as the keyboard should get it: each LED's colour at its key.
QByteArray expectedFrame(const QList<int>& offsets, const QList<QByteArray>& colours) {
    // `colours` may not be longer than `offsets`. Each key takes three bytes, red, green and blue,
    // so the fourth wire byte is cut off. All other bytes stay zero, which means a comparison also
    // finds bytes written where no key is.
    QByteArray frame(520, '\0');
    for (int i = 0; i < colours.size(); ++i)
        frame.replace(offsets[i], 3, colours[i].left(3));
    return frame;
}

qint64 residentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The line reads like "VmRSS:   12345 kB": cutting six characters, trimming and taking the
        // first word leaves 12345. When the process is gone the file cannot be opened and the
        // result is -1.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The list of effects is the same whatever runs; only BackCurrent changes. The tests expect 180
// there when no effect is running.
QString supportedReply(int id, int current) {
    return QStringLiteral(R"({"Cmd":"GetSupportedEffects","CmdId":%1,"Code":0,"Data":{"Back":)"
                          R"([169,170,171,172,173,180,428],"BackCurrent":%2},"Message":null})")
        .arg(id)
        .arg(current);
}

// korvelin with the server on, the keyboard chosen by the page, music playing.
struct Rig {
    // Members are destroyed in reverse order, so the page and korvelin go before the home folder,
    // the keyboard server and the directory with its socket. `home` must also stay ahead of
    // `korvelin`, which is built from it.
    QTemporaryDir dir;
    korvelin::vkbd::VirtualKeyboardServer keyboards;
    TempHome home;
    KorvelinProcess korvelin{home};
    WsClient page;
    quint16 sdkPort = 0;
    // The id of the page's latest request; the expected replies are built from it.
    int id = 0;

    bool start(QString* error, bool choose = true) {
        const QString wav = dir.filePath(QStringLiteral("music.wav"));
        if (!musicwav::writeMusic(wav, 3.0) ||
            !keyboards.start(dir.filePath(QStringLiteral("vkbd.sock")), error))
            return false;
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable("0300000000a4"));
        // A second model, for the page to switch to.
        korvelin::vkbd::KeyboardSpec other = korvelin::vkbd::KeyboardSpec::cable("0300000000bd");
        // The product id has to match the Pid the page sends when it switches. This is keyboard 1
        // for the server calls that take an index, the first one is keyboard 0.
        other.productId = 0x0008;
        other.product = QStringLiteral("Tovix Keyboard B");
        keyboards.addKeyboard(other);
        sdkPort = freeTcpPort();
        const quint16 port = freeTcpPort();
        if (!korvelin.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", wav,
                             QStringLiteral("--openrgb-server=%1").arg(sdkPort)},
                            port) ||
            !page.connectTo(port)) {
            *error = QString::fromUtf8(korvelin.allOutput());
            return false;
        }
        if (choose) {
            // The reply goes into a variable before it is compared, here and in the tests. ask()
            // raises `id`, and the order in which function arguments are evaluated is not fixed,
            // so within one call the expected text could be built from the old id.
            const QString reply = ask("ChangeDevice", kKeyboardA);
            if (reply != statusText(id, "ChangeDevice", 0)) {
                *error = QStringLiteral("the page's keyboard was not opened: ") + reply;
                return false;
            }
        }
        return true;
    }
    QString ask(const QString& cmd, const QJsonValue& data = QJsonValue::Undefined) {
        // Raises the id before sending, so after the call `id` is the one that the reply must
        // carry.
        page.send(commandText(++id, cmd, data));
        return page.nextText(10000);
    }
    // The newest frame the keyboard got, once it equals `frame`.
    bool keyboardShows(const QByteArray& frame, int ms = 3000) {
        const bool shown = QTest::qWaitFor(
            [&] {
                // Only the last report is looked at, so this suits a frame that stays; one soon
                // replaced by another could be missed.
                const QList<ReceivedReport> reports = keyboards.reports();
                return !reports.isEmpty() && reports.last().kind == ReportKind::CableFrame &&
                       reports.last().frame() == frame;
            },
            ms);
        // On failure both frames are printed in hex, as the bare true or false given to QVERIFY
        // would not show which bytes differ.
        if (!shown) {
            const QList<ReceivedReport> reports = keyboards.reports();
            qWarning("%d reports; the last: %s", int(reports.size()),
                     reports.isEmpty() ? "none" : reports.last().frame().toHex().constData());
            qWarning("expected: %s", frame.toHex().constData());
        }
        return shown;
    }
};

} // namespace

class TestOpenRgb : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Off unless data.ini or the command line asks; on, it serves the port data.ini names.
    void serverIsOffByDefault_data() {
        // %1 in a row stands for a free port that the test fills in. The row with the option gives
        // no number, so it also shows that the port then comes from data.ini.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("option");
        QTest::addColumn<bool>("listens");
        QTest::newRow("no [OpenRGB]") << QByteArray() << false << false;
        QTest::newRow("Server=false")
            << QByteArray("[OpenRGB]\nServer=false\nPort=%1\n") << false << false;
        QTest::newRow("Server=true")
            << QByteArray("[OpenRGB]\nServer=true\nPort=%1\n") << false << true;
        QTest::newRow("--openrgb-server") << QByteArray("[OpenRGB]\nPort=%1\n") << true << true;
    }
    void serverIsOffByDefault() {
        QFETCH(QByteArray, ini);
        QFETCH(bool, option);
        QFETCH(bool, listens);
        TempHome home;
        const quint16 sdkPort = freeTcpPort();
        // For the first row no file is written at all, so korvelin starts without a data.ini. The
        // others must be written before it starts.
        if (!ini.isEmpty()) {
            QFile file(home.settingsPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QString::fromLatin1(ini).arg(sdkPort).toLatin1());
        }
        KorvelinProcess korvelin(home);
        QStringList args{"--virtual-keyboard", "0300000000a4"};
        if (option)
            args << "--openrgb-server";
        QVERIFY2(korvelin.start(args, freeTcpPort()), korvelin.allOutput().constData());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, sdkPort);
        // With the server off nothing listens on the port, so the attempt has to fail; each row
        // states which result it wants.
        QCOMPARE(socket.waitForConnected(2000), listens);
        if (listens) {
            // The connection can succeed before the log line can be read, so the line is awaited
            // first and then checked for address and port.
            QVERIFY(QTest::qWaitFor(
                [&] { return home.readLog().contains("OpenRGB SDK server on"); }, 3000));
            QVERIFY(home.readLog().contains(
                QStringLiteral("OpenRGB SDK server on 127.0.0.1:%1").arg(sdkPort).toUtf8()));
        }
    }

    // A port that is taken is logged; the page's port still works.
    void portTakenIsLoggedAndKorvelinRunsOn() {
        // Port 0 lets the system choose a free port. `holder` keeps it until the test ends, so
        // korvelin cannot get it.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(korvelin.start({"--virtual-keyboard", "0300000000a4",
                                 QStringLiteral("--openrgb-server=%1").arg(holder.serverPort())},
                                port),
                 korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send(commandText(1, "Prams"));
        // The answer to the page proves that korvelin went on after the SDK port was refused to
        // it.
        QVERIFY(!page.nextText().isEmpty());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return home.readLog().contains(
                    QStringLiteral("OpenRGB SDK server: port %1 cannot be had")
                        .arg(holder.serverPort())
                        .toUtf8());
            },
            3000));
    }

    // The version rows: the server answers 5 and serialises in what each request asks, up to
    // 5; the controller block read field by field, the same in every version.
    void versionsAndControllerBlock() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        // Both lists come from the layout file and serve all rows, since the keys and their order
        // must not depend on the protocol version.
        const QList<int> offsets = keyOffsets();
        const QList<QList<int>> rows = layoutRows();
        struct Row {
            const char* what;
            quint32 clientMax; // 0: a version-0 client, which never asks
            quint32 requested;
        };
        for (const Row& row : {Row{"older client", 4, 4}, Row{"newer client", 9, 9},
                               Row{"version 3", 3, 3}, Row{"version 0 client", 0, 0}}) {
            SdkClient client;
            QVERIFY(client.connectTo(rig.sdkPort));
            quint32 count = 0;
            if (row.clientMax > 0) {
                QCOMPARE(client.handshake(row.clientMax, &count), 5u);
            } else {
                // This client skips the version request and asks for the count at once, so the
                // server has to answer without a handshake.
                client.send(0, 0);
                const auto counted = client.next();
                QVERIFY(counted);
                count = qFromLittleEndian<quint32>(counted->payload.constData());
            }
            QCOMPARE(count, 1u);
            // The layout expected is the lower of the requested version and 5: 9 becomes 5, while
            // 4, 3 and 0 stay as they are.
            const quint32 layoutVersion = std::min(row.requested, 5u);
            const std::optional<SdkController> c = client.controller(layoutVersion);
            QVERIFY2(c, row.what);
            if (row.requested > 5) {
                // Asked for more than Korvelin speaks: the v5 layout all the same.
                client.send(0, 1, u32(row.requested));
                const auto reply = client.next();
                QVERIFY(reply);
                QVERIFY(parseController(reply->payload, 5));
            }
            QCOMPARE(c->type, 5);
            QCOMPARE(c->name, QByteArray("Tovix Keyboard"));
            // Version 0 has no vendor field, so the parser leaves it empty there.
            QCOMPARE(c->vendor, layoutVersion >= 1 ? QByteArray("Tovix") : QByteArray());
            QCOMPARE(c->description, QByteArray("Keyboard model 0300000000a4, lit by Korvelin"));
            QCOMPARE(c->version, QByteArray("1.05"));
            QCOMPARE(c->serial, QByteArray());
            // The location must be one of the paths of the keyboard that was plugged in, which
            // ties the controller to that device.
            QVERIFY2(rig.keyboards.collectionPaths(0).contains(QString::fromUtf8(c->location)),
                     c->location.constData());
            QList<QByteArray> names;
            for (const SdkMode& m : c->modes)
                names << m.name;
            QCOMPARE(names, kModeNames);
            QCOMPARE(c->activeMode, kOff); // the page chose no effect
            const SdkMode& direct = c->modes[kDirect];
            QCOMPARE(direct.flags, 0x20u);
            QCOMPARE(direct.colourMode, 1u);
            QVERIFY(direct.colours.isEmpty());
            const SdkMode& lightField = c->modes[kLightField];
            // A mode's value is the number the page uses for the same effect: index 3 in the list
            // is the page's Mode 171.
            QCOMPARE(lightField.value, 171u);
            QCOMPARE(lightField.flags, 0xC0u); // mode-specific and random colour
            QCOMPARE(lightField.coloursMin, 1u);
            QCOMPARE(lightField.coloursMax, 1u);
            QCOMPARE(lightField.colours.size(), 1);
            const SdkMode& spectrum = c->modes[6];
            QCOMPARE(spectrum.value, 428u);
            QCOMPARE(spectrum.flags, 0u);
            QVERIFY(spectrum.colours.isEmpty());
            QCOMPARE(c->modes[kOff].flags, 0u);

            QCOMPARE(c->zones, 1);
            QCOMPARE(c->zoneName, QByteArray("Keyboard"));
            QCOMPARE(c->zoneType, 2);
            QCOMPARE(c->ledsCount, quint32(offsets.size()));
            // Equal minimum, maximum and count tell a client that the zone cannot be resized.
            QCOMPARE(c->ledsMin, c->ledsCount);
            QCOMPARE(c->ledsMax, c->ledsCount);
            QCOMPARE(c->height, 6u);
            QCOMPARE(c->width, 18u);
            for (int y = 0; y < rows.size(); ++y) {
                for (int x = 0; x < 18; ++x) {
                    // A row shorter than 18 cells is filled up with "no key", and those cells must
                    // hold kNoLed. Every other cell holds the LED's index, not the frame offset.
                    const int key = rows[y].value(x, -1);
                    const quint32 cell = c->map[y * 18 + x];
                    QCOMPARE(cell, key < 0 ? kNoLed : quint32(offsets.indexOf(key)));
                }
            }
            QCOMPARE(c->ledNames.size(), offsets.size());
            QCOMPARE(c->ledNames.first(), QByteArray("Key: Row 1 Column 1"));
            QCOMPARE(c->ledNames.last(), QByteArray("Key: Row 6 Column 18"));
            // Key colours begin after the first 8 bytes of a frame and take three bytes each:
            // offset 8 gives value 0, offset 11 gives 1.
            for (int i = 0; i < offsets.size(); ++i)
                QCOMPARE(c->ledValues[i], quint32((offsets[i] - 8) / 3));
            QCOMPARE(c->colours.size(), offsets.size());
            QCOMPARE(c->colours.first(), QByteArray(4, '\0'));
            QCOMPARE(c->altNames, 0);
            QCOMPARE(c->flags, 0u);
        }
        // A controller that does not exist gets no reply; the connection stays.
        SdkClient client;
        QVERIFY(client.connectTo(rig.sdkPort));
        quint32 count = 0;
        QCOMPARE(client.handshake(4, &count), 5u);
        // Device 1 is past the only controller. Silence is the expected result, so this waits 500
        // ms; the read of device 0 that follows shows that the connection still answers.
        client.send(1, 1, u32(4));
        QVERIFY(!client.next(500));
        QVERIFY(client.controller(4));
    }

    // Direct: every LED's colour reaches its key byte for byte, whole, by zone and one LED at
    // a time; the page gets the same frames; the client's next read shows the colours.
    void directColoursReachTheKeyboard() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        const QList<int> offsets = keyOffsets();
        SdkClient client;
        QVERIFY(client.connectTo(rig.sdkPort));
        quint32 count = 0;
        QCOMPARE(client.handshake(4, &count), 5u);
        client.send(0, 1100); // the custom mode
        QList<QByteArray> colours;
        // Each LED gets a colour of its own with three different channels, (1, 200, 7) and then
        // (2, 199, 9), so swapped keys or swapped channels cannot go unnoticed.
        for (int i = 0; i < offsets.size(); ++i)
            colours << rgb(quint8(i + 1), quint8(200 - i), quint8(i * 2 + 7));
        client.send(0, 1050, ledsPayload(colours));
        QVERIFY(rig.keyboardShows(expectedFrame(offsets, colours)));
        QVERIFY(QTest::qWaitFor(
            [&] { return rig.page.binaries().contains(expectedFrame(offsets, colours)); }, 2000));

        colours[5] = rgb(0x12, 0x34, 0x56);
        // One LED: its index, then its four colour bytes, with no size field in front. The other
        // LEDs have to keep the colours of the full update.
        client.send(0, 1052, u32(5) + colours[5]);
        QVERIFY(rig.keyboardShows(expectedFrame(offsets, colours)));

        colours[0] = rgb(0xff, 0, 0);
        colours[1] = rgb(0, 0xff, 0);
        // Zone 0, the number of LEDs, their colours: 4 + 2 + 8 = 14 bytes, and the size in front
        // says 18. Only the first two LEDs change.
        QByteArray zone = u32(0) + u16(2) + colours[0] + colours[1];
        client.send(0, 1051, u32(quint32(zone.size() + 4)) + zone);
        QVERIFY(rig.keyboardShows(expectedFrame(offsets, colours)));

        const auto c = client.controller(4);
        QVERIFY(c);
        QCOMPARE(c->activeMode, kDirect);
        QCOMPARE(c->colours, colours);
        // Every report on the wire was a whole cable frame.
        for (const ReceivedReport& report : rig.keyboards.reports())
            QCOMPARE(report.kind, ReportKind::CableFrame);
    }

    // An effect chosen as a mode runs as the page's "ChangeEffect" would, with the mode's
    // colour; "Off" turns the keys dark.
    void effectChosenAsMode() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        SdkClient client;
        QVERIFY(client.connectTo(rig.sdkPort));
        quint32 count = 0;
        QCOMPARE(client.handshake(4, &count), 5u);
        auto c = client.controller(4);
        QVERIFY(c);
        // Cleared before the mode is chosen, so the colour check below covers every frame the
        // effect produces.
        rig.keyboards.clearReports();
        SdkMode gurgling = c->modes[kGurgling];
        gurgling.colourMode = 2; // one colour of the client's, not the page's mix
        client.send(0, 1101, modeChoice(kGurgling, gurgling, 4, {rgb(0, 0xff, 0)}));
        // Choosing a mode has no reply of its own. The read goes over the same connection after
        // it, so its answer already shows the new state.
        c = client.controller(4);
        QVERIFY(c);
        QCOMPARE(c->activeMode, kGurgling);
        QCOMPARE(c->modes[kGurgling].colourMode, 2u);
        QCOMPARE(c->modes[kGurgling].colours, QList<QByteArray>{rgb(0, 0xff, 0)});
        {
            const QString reply = rig.ask("GetSupportedEffects");
            QCOMPARE(reply, supportedReply(rig.id, 172));
        }
        {
            const QString reply = rig.ask("Prams");
            QVERIFY2(reply.contains(R"("Mode":172)"), qPrintable(reply));
        }
        // The music lights keys, in the mode's green only.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const ReceivedReport& report : rig.keyboards.reports()) {
                    const QByteArray frame = report.frame();
                    // Of the 512 bytes after the first 8, fewer than 480 zeros means that more
                    // than 32 are lit, enough to tell the effect from dark keys.
                    if (frame.mid(8).count('\0') < 480)
                        return true;
                }
                return false;
            },
            5000));
        for (const ReceivedReport& report : rig.keyboards.reports()) {
            for (const QList<int>& row : layoutRows()) {
                for (int offset : row) {
                    if (offset >= 0) {
                        // For pure green the red byte at the key's offset and the blue one two
                        // further on must be zero in every frame, also in those sent before the
                        // music lit enough keys.
                        QCOMPARE(report.frame()[offset], '\0');
                        QCOMPARE(report.frame()[offset + 2], '\0');
                    }
                }
            }
        }

        // A mode index out of range, or a colour count the mode does not take, changes nothing.
        client.send(0, 1101, modeChoice(99, gurgling, 4, {rgb(1, 2, 3)}));
        client.send(0, 1101, modeChoice(-1, gurgling, 4, {rgb(1, 2, 3)}));
        SdkMode lightField = c->modes[kLightField];
        // This mode takes exactly one colour, its minimum and maximum being 1, so the empty list
        // below does not fit it.
        lightField.colourMode = 2; // one colour of its own, but none sent
        client.send(0, 1101, modeChoice(kLightField, lightField, 4, {}));
        // This read follows the three refused choices on the same connection, so the old mode here
        // shows that none of them took effect.
        c = client.controller(4);
        QVERIFY(c);
        QCOMPARE(c->activeMode, kGurgling);

        client.send(0, 1101, modeChoice(kOff, c->modes[kOff], 4, {}));
        QVERIFY(rig.keyboardShows(QByteArray(520, '\0')));
        c = client.controller(4);
        QVERIFY(c);
        QCOMPARE(c->activeMode, kOff);
        {
            const QString reply = rig.ask("GetSupportedEffects");
            QCOMPARE(reply, supportedReply(rig.id, 180));
        }
    }

    // The page and a client take turns, the last to choose wins; the page's replies are
    // today's; when the client that chose Direct leaves, the page's effect comes back.
    void pageAndClientTakeTurns() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        const QList<int> offsets = keyOffsets();
        {
            // The page's effect comes first: it is the one that must return at the end, when the
            // client leaves.
            const QString reply = rig.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, statusText(rig.id, "ChangeEffect", 0));
        }
        // Held by pointer so that the connection can be closed in the middle of the test. The
        // reference `client` must not be used after owned.reset().
        auto owned = std::make_unique<SdkClient>();
        SdkClient& client = *owned;
        QVERIFY(client.connectTo(rig.sdkPort));
        quint32 count = 0;
        QCOMPARE(client.handshake(5, &count), 5u);
        auto c = client.controller(5);
        QVERIFY(c);
        QCOMPARE(c->activeMode, kGurgling);

        // The client's Direct: the page is told no effect runs.
        client.send(0, 1101, modeChoice(kDirect, c->modes[kDirect], 5, {}));
        const QList<QByteArray> blue(offsets.size(), rgb(0, 0, 0xff));
        client.send(0, 1050, ledsPayload(blue));
        QVERIFY(rig.keyboardShows(expectedFrame(offsets, blue)));
        {
            const QString reply = rig.ask("GetSupportedEffects");
            QCOMPARE(reply, supportedReply(rig.id, 180));
        }
        {
            const QString reply = rig.ask("Prams");
            // The page sees Mode 180 with Code 0: no effect runs, and that is no error.
            QCOMPARE(
                reply,
                QStringLiteral(
                    R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"Mode":180,"message":null}})")
                    .arg(rig.id));
        }

        // The page chooses its effect again: it runs, and the client reads it.
        {
            const QString reply = rig.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, statusText(rig.id, "ChangeEffect", 0));
        }
        {
            const QString reply = rig.ask("GetSupportedEffects");
            QCOMPARE(reply, supportedReply(rig.id, 172));
        }
        c = client.controller(5);
        QVERIFY(c);
        QCOMPARE(c->activeMode, kGurgling);
        // Colours the client sends now are kept, not shown.
        rig.keyboards.clearReports();
        const QList<QByteArray> red(offsets.size(), rgb(0xff, 0, 0));
        client.send(0, 1050, ledsPayload(red));
        // Nothing should happen here, so there is no event to wait for; 300 ms give a wrong frame
        // time to arrive.
        QTest::qWait(300);
        for (const ReceivedReport& report : rig.keyboards.reports())
            QVERIFY(report.frame() != expectedFrame(offsets, red));

        // Direct once more, then the client leaves: the page's effect is back.
        client.send(0, 1100);
        // No colours were sent after choosing Direct again, so the red shown must be the one kept
        // from before.
        QVERIFY(rig.keyboardShows(expectedFrame(offsets, red)));
        {
            const QString reply = rig.ask("GetSupportedEffects");
            QCOMPARE(reply, supportedReply(rig.id, 180));
        }
        // Connected before the first client leaves, which shows that another open connection does
        // not keep Direct alive.
        SdkClient watcher; // a second client that never chose Direct
        QVERIFY(watcher.connectTo(rig.sdkPort));
        QCOMPARE(watcher.handshake(4, &count), 5u);
        owned.reset();
        // Korvelin notices the closed connection in its own time, so the page asks again, with a
        // new id each time, until the effect is back.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QString reply = rig.ask("GetSupportedEffects");
                return reply == supportedReply(rig.id, 172);
            },
            3000));
        c = watcher.controller(4);
        QVERIFY(c);
        QCOMPARE(c->activeMode, kGurgling);
    }

    // With no effect of the page's, the keys go dark when the Direct client leaves.
    void directClientLeavesToDark() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        const QList<int> offsets = keyOffsets();
        {
            // The end of this block destroys the client and closes its connection; the checks
            // below it depend on that.
            SdkClient client;
            QVERIFY(client.connectTo(rig.sdkPort));
            quint32 count = 0;
            QCOMPARE(client.handshake(4, &count), 5u);
            client.send(0, 1100);
            const QList<QByteArray> white(offsets.size(), rgb(0xff, 0xff, 0xff));
            client.send(0, 1050, ledsPayload(white));
            QVERIFY(rig.keyboardShows(expectedFrame(offsets, white)));
        }
        // Dark means 520 zero bytes, a frame actually sent to the keyboard, not just the absence
        // of further frames.
        QVERIFY(rig.keyboardShows(QByteArray(520, '\0')));
        {
            const QString reply = rig.ask("GetSupportedEffects");
            QCOMPARE(reply, supportedReply(rig.id, 180));
        }
    }

    // Unplugged and plugged back: the client is told both times and reads the new count.
    void hotplugGivesDeviceListUpdated() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        SdkClient client;
        QVERIFY(client.connectTo(rig.sdkPort));
        quint32 count = 0;
        QCOMPARE(client.handshake(4, &count), 5u);
        QCOMPARE(count, 1u);
        QVERIFY(rig.keyboards.unplug(0));
        // The notice is awaited before the count is asked for, so the number read is the one after
        // the change.
        QVERIFY(client.noticeWithin(3000));
        client.send(0, 0);
        auto counted = client.next();
        QVERIFY(counted);
        // The count in hex, little-endian: 0 reads 00000000 here, and 1 further down reads
        // 01000000.
        QCOMPARE(counted->payload.toHex(), QByteArray("00000000"));
        QVERIFY(rig.keyboards.plug(0));
        QVERIFY(client.noticeWithin(5000));
        client.send(0, 0);
        counted = client.next();
        QVERIFY(counted);
        QCOMPARE(counted->payload.toHex(), QByteArray("01000000"));
        // The count alone would not show that the keyboard can be used again, so its data is read
        // once more.
        QVERIFY(client.controller(4));
    }

    // The page switches to another keyboard: the client is told and reads the new one.
    void pageSwitchGivesDeviceListUpdated() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        SdkClient client;
        QVERIFY(client.connectTo(rig.sdkPort));
        quint32 count = 0;
        QCOMPARE(client.handshake(4, &count), 5u);
        auto c = client.controller(4);
        QVERIFY(c);
        QCOMPARE(c->name, QByteArray("Tovix Keyboard"));
        {
            const QString reply = rig.ask("ChangeDevice", QJsonObject{{"Uuid", "0x0300000000bd"},
                                                                      {"ConnectType", "USB"},
                                                                      {"Vid", "1209"},
                                                                      {"Pid", "0008"}});
            QCOMPARE(reply, statusText(rig.id, "ChangeDevice", 0));
        }
        QVERIFY(client.noticeWithin(3000));
        // The new keyboard takes the place of the old one as device 0, so the same request now
        // returns another name, description and path.
        c = client.controller(4);
        QVERIFY(c);
        QCOMPARE(c->name, QByteArray("Tovix Keyboard B"));
        QCOMPARE(c->description, QByteArray("Keyboard model 0300000000bd, lit by Korvelin"));
        QVERIFY(rig.keyboards.collectionPaths(1).contains(QString::fromUtf8(c->location)));
    }

    // What the server refuses: other users, lengths past the bound, packets that never end;
    // what it ignores without closing: payloads that do not fit, indices out of range.
    void refusals() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        const QList<int> offsets = keyOffsets();

        // Only root can take on another user's id, so without root this part is left out and the
        // log says so.
        if (::geteuid() == 0) {
            ActingAs other(kOtherUid, kOtherUid);
            QVERIFY(other.ok());
            SdkClient stranger;
            // Connecting itself still works for another user. The refusal shows afterwards: the
            // connection closes and the request for the count gets no answer.
            QVERIFY(stranger.connectTo(rig.sdkPort));
            stranger.send(0, 0);
            QVERIFY(stranger.closedWithin(3000));
            QVERIFY(!stranger.next(100));
        } else {
            qInfo("not root: another user's connection is not tried");
        }

        SdkClient oversized;
        QVERIFY(oversized.connectTo(rig.sdkPort));
        // The size is one byte over 1 MiB and no payload follows, so the server has to decide from
        // the header alone.
        oversized.sendRaw("ORGB" + u32(0) + u32(1050) + u32(1024 * 1024 + 1));
        QVERIFY(oversized.closedWithin(2000));

        SdkClient truncated;
        QVERIFY(truncated.connectTo(rig.sdkPort));
        // Only 12 of the 16 header bytes are sent. The connection must still be open after a
        // second, which leaves a slow sender some time, and closed within the three seconds after
        // that.
        truncated.sendRaw(QByteArray("ORGB") + u32(0) + u32(1052));
        QVERIFY(!truncated.closedWithin(1000));
        QVERIFY(truncated.closedWithin(3000));

        SdkClient client;
        QVERIFY(client.connectTo(rig.sdkPort));
        quint32 count = 0;
        QCOMPARE(client.handshake(4, &count), 5u);
        client.send(0, 1100);
        const QList<QByteArray> green(offsets.size(), rgb(0, 0xff, 0));
        // The green is the reference. The misfit updates below carry black, so if one of them were
        // applied, the colours read afterwards would no longer all be green.
        client.send(0, 1050, ledsPayload(green));
        QVERIFY(rig.keyboardShows(expectedFrame(offsets, green)));
        QByteArray badSize = ledsPayload(green);
        badSize[0] = char(badSize[0] + 4);
        const QList<QByteArray> black(offsets.size(), rgb(0, 0, 0));
        QByteArray shortSize = ledsPayload(black);
        shortSize[0] = char(shortSize[0] - 1);
        client.send(0, 1050, shortSize); // data_size unequal
        client.send(0, 1050, ledsPayload(black + QList<QByteArray>{rgb(0, 0, 0)})); // too many
        client.send(1, 1050, ledsPayload(black));                                   // controller 1
        // The size 14 is right for this payload, 4 + 4 + 2 + 4, so the zone number is the only
        // thing wrong with it.
        client.send(0, 1051, u32(14) + u32(1) + u16(1) + rgb(0, 0, 0));             // zone 1
        // The index equals the number of LEDs, the first value past the end, so an upper bound
        // that is off by one would show.
        client.send(0, 1052, u32(quint32(offsets.size())) + rgb(0, 0, 0)); // LED past the last
        client.send(0, 1052, u32(0xFFFFFFFFu) + rgb(0, 0, 0));             // LED -1
        client.send(0, 1052, u32(0) + rgb(0, 0, 0).left(3));               // 7 bytes
        client.send(0, 4242, QByteArray(100, 'x'));                        // unknown id
        // Handled after all the packets above, so its answer shows the state they left, and that
        // the connection outlived them.
        const auto c = client.controller(4);
        QVERIFY(c);
        QCOMPARE(c->colours, green);
        QVERIFY(rig.keyboardShows(expectedFrame(offsets, green), 500));
        QVERIFY(client.connected());
    }

    // A flood of LED updates: the keyboard gets frames at its own pace, the last colours
    // win, and Korvelin's memory stays flat.
    void floodIsPacedAndMemoryFlat() {
        Rig rig;
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        const QList<int> offsets = keyOffsets();
        SdkClient client;
        QVERIFY(client.connectTo(rig.sdkPort));
        quint32 count = 0;
        QCOMPARE(client.handshake(4, &count), 5u);
        client.send(0, 1100);
        // Waits until Direct has been handled, so that the memory is measured with the server
        // already in the state the flood meets.
        QVERIFY(client.controller(4));
        const qint64 pid = rig.korvelin.process().processId();
        const qint64 before = residentKiB(pid);
        rig.keyboards.clearReports();
        QElapsedTimer timer;
        timer.start();
        QList<QByteArray> colours(offsets.size(), rgb(0, 0, 0));
        for (int round = 0; round < 4000; ++round) {
            // One LED changes per round and the rest keep their colour: round 300 writes (44, 1,
            // 1), as 300 is 256 + 44. The constant blue of 1 keeps the written LEDs apart from
            // black.
            colours[round % offsets.size()] = rgb(quint8(round), quint8(round >> 8), 1);
            client.send(0, 1050, ledsPayload(colours));
            // The loop itself never returns to the event loop, so now and then the other sockets
            // of this thread get their turn.
            if (round % 200 == 0)
                QCoreApplication::processEvents();
        }
        // The reply comes only after the 4000 updates sent before it on this connection, so the
        // time taken next covers the handling of the whole flood.
        QVERIFY(client.controller(4, 0)); // all of it read and handled
        // Taken before the wait for the last frame, which is why the limit below adds 400 ms. For
        // 2000 ms it allows 2400 / 20 + 2 = 122 frames, against 4000 updates sent.
        const qint64 elapsed = timer.elapsed();
        QVERIFY(rig.keyboardShows(expectedFrame(offsets, colours)));
        const qint64 frames = rig.keyboards.reports().size();
        // Read after the last colours have reached the keyboard. The limit is 16 MiB of growth,
        // which leaves room for ordinary variation but not for a queue that keeps growing.
        const qint64 after = residentKiB(pid);
        // Cable frames leave at most one per 20 ms, and one for the last colours.
        QVERIFY2(frames <= (elapsed + 400) / 20 + 2,
                 qPrintable(QStringLiteral("%1 frames in %2 ms").arg(frames).arg(elapsed)));
        QVERIFY2(after - before < 16 * 1024,
                 qPrintable(QStringLiteral("%1 KiB before, %2 KiB after").arg(before).arg(after)));
    }
};

// The test needs an event loop for its sockets but no windows, so it runs without a display.
QTEST_GUILESS_MAIN(TestOpenRgb)
#include "tst_openrgb.moc"
