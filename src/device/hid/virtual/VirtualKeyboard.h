#pragma once
// Korvelin's virtual keyboard: plays one or more Tovix keyboards behind the virtual
// keyboard socket protocol (line-based JSON over a Unix socket), so that Korvelin runs and
// is tested end to end without the hardware.
//
// It knows the keyboard's report bytes on its own (it shares no code with Korvelin's
// encoders, so a fault there shows up here): it answers the device-code and audio-mode
// queries, and records every lighting frame, single-colour, colour-group and blank report,
// decoded back into LED colours. Malformed reports (bad checksum, wrong length, unknown
// layout) are ignored and counted; they are never answered.
//
// Use in a test:
//
//     korvelin::vkbd::VirtualKeyboardServer keyboards;
//     keyboards.start(dir.filePath("vkbd.sock"));
//     const int kb = keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable("0300000000a4"));
//     korvelin::VirtualHidTransport transport(keyboards.socketPath());
//     HID_API manager(transport);
//     ... drive Korvelin ...
//     QVERIFY(keyboards.waitForReports(1, 2000));
//     const auto report = keyboards.reports().last(); // report.led(0), report.frame(), ...
//
// Threads: the server answers on a thread of its own; every public call is safe from any
// other thread (not from a report listener, which runs on the server thread).

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <memory>

namespace korvelin::vkbd {

struct Rgb {
    quint8 r = 0;
    quint8 g = 0;
    quint8 b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// One HID collection of a keyboard. Report lengths count the report-id byte, as Windows
// does. What a collection understands follows from its lengths: a 520-byte feature report
// takes frames and the feature code query; 64-byte (or longer) input and output reports
// take the 64-byte code and audio-mode queries; 20-byte output reports are a wireless
// receiver. Writes to any other collection are counted as malformed.
struct CollectionSpec {
    int interfaceNumber = 1;  // "&mi_NN"; negative: the path has none
    int collectionNumber = 1; // "&colNN", written when the interface has several collections
    quint16 usagePage = 0xFF00;
    quint16 usage = 0x0001;
    quint32 inputLength = 0;
    quint32 outputLength = 0;
    quint32 featureLength = 0;
    // Instance number written into the path (third "#" part, after the first "&");
    // 0 picks one per keyboard and interface.
    quint32 instance = 0;
};

struct KeyboardSpec {
    QString code; // 12 hex digits; the answer to the code queries
    quint16 vendorId = 0x1209;
    quint16 productId = 0x0007;
    quint16 release = 0x0105;
    QString product = QStringLiteral("Tovix Keyboard");
    QList<CollectionSpec> collections;
    quint8 audioMode = 1; // answered to the audio-mode query (byte 24)
    quint8 sideMode = 0;  // byte 27
    bool answersQueries = true;
    // The answers of the 64-byte code and audio-mode queries (input reports) come this many
    // ms after the query, as from a slow keyboard; other connections are served meanwhile.
    int answerDelayMs = 0;
    // Report ids the 520-byte feature report accepts (frames and code query).
    QList<quint8> featureReportIds = {6, 9};
    // Report id of the 64-byte code query (the audio-mode query always uses 9).
    quint8 longQueryReportId = 9;

    // A cable keyboard: a boot keyboard interface, and a second interface with a consumer
    // collection and the vendor collection (64-byte input/output, 520-byte feature).
    static KeyboardSpec cable(const QString& code);
    // A wireless receiver: a boot keyboard interface and a 20/20 vendor collection.
    static KeyboardSpec wireless(const QString& code);
};

enum class ReportKind {
    CableFrame,   // 520-byte feature frame (a cable blank is a frame with every LED black)
    SingleColour, // wireless: the whole keyboard in one colour
    ColourGroups, // wireless: a complete run of colour-group chunks
    WirelessBlank,
};

struct ReceivedReport {
    int keyboard = -1;
    int collection = -1;
    ReportKind kind = ReportKind::CableFrame;
    quint8 reportId = 0;
    // CableFrame: LEDs 0..169 from bytes 8..517. ColourGroups: LEDs 0..128, black where no
    // group named them. SingleColour: one entry. WirelessBlank: none.
    QList<Rgb> leds;
    // CableFrame: byte 519 was 0xFF. SingleColour: always.
    bool singleColour = false;
    QList<QByteArray> raw; // the report(s) as received, zero-padded to the report length

    // LED k's colour (black past the decoded ones; for a single colour, leds[0] everywhere).
    Rgb led(int k) const;
    // A 520-byte frame as an effect would have drawn it: LED k at bytes 8 + 3k..10 + 3k,
    // byte 519 = 0xFF for a single colour, bytes 0..7 zero.
    QByteArray frame() const;
};

struct KeyboardCounters {
    int malformed = 0;
    int codeQueries = 0;
    int audioModeQueries = 0;
    int reports = 0; // recorded lighting reports
    // Every output report and every feature report set or asked for that reached the
    // keyboard, understood or not: a device that must never be written to keeps these at 0.
    int outputReports = 0;
    int featureReports = 0;
    int opened = 0;
    int closed = 0;
    int heldAnswers = 0; // query answers still waiting out answerDelayMs
};

class VirtualKeyboardServer {
public:
    VirtualKeyboardServer();
    ~VirtualKeyboardServer(); // stops the server

    // Serves `socketPath` (a stale socket file there is replaced; the socket is the
    // user's alone). False with a reason when it cannot listen.
    bool start(const QString& socketPath, QString* error = nullptr);
    void stop(); // closes every connection; open handles fail from then on
    bool isRunning() const;
    QString socketPath() const;

    // Adds a keyboard and returns its number (0, 1, ...). Arrival events go out when plugged.
    int addKeyboard(const KeyboardSpec& spec, bool plugged = true);
    // Plug or unplug: one arrival/removal event per collection; an unplugged keyboard
    // leaves enumeration and its open handles fail. False for an unknown keyboard.
    bool plug(int keyboard);
    bool unplug(int keyboard);
    int keyboardCount() const;

    // Interface paths of a keyboard's collections, in spec order.
    QStringList collectionPaths(int keyboard) const;
    // The name its device notification carries ("\\?\HID#VID_1209&PID_0007&MI_01...").
    QString interfaceName(int keyboard, int collection) const;

    void setAnswersQueries(int keyboard, bool answers);
    void setAnswerDelay(int keyboard, int ms); // KeyboardSpec::answerDelayMs
    void setAudioMode(int keyboard, quint8 mode, quint8 side);
    // Queues an input report on every open handle of a collection (as if the keyboard sent it).
    void injectInputReport(int keyboard, int collection, const QByteArray& report);

    // Recorded lighting reports, oldest first. Only the newest `limit` are kept
    // (default 4096).
    QList<ReceivedReport> reports() const;
    QList<ReceivedReport> takeReports();
    void clearReports();
    void setReportLimit(int limit);
    // Waits until at least `count` reports are held; false on time-out.
    bool waitForReports(int count, int timeoutMs) const;

    KeyboardCounters counters(int keyboard) const;
    // Handles open on one collection right now.
    int openHandleCount(int keyboard, int collection) const;
    // Malformed protocol lines (not JSON, unknown op), over all connections.
    int protocolErrors() const;

    // Called on the server thread for every recorded report.
    void setReportListener(std::function<void(const ReceivedReport&)> listener);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace korvelin::vkbd
