/*
 * Gives the music effects their common ground: reading a keyboard's key lists, keeping the fixed
 * colour and the colour wheel, and writing keys into the frame. A load runs prepareLayout() and
 * then, if the model has a layout file, readLayout(); reloadLayout() does this under frameMutex.
 * The base versions of readLayout(), unloadLayout() and render() do nothing, so an effect
 * overrides what it needs. While drawing, it takes colours from fixedColour() or wheelColour() and
 * places them with setKey().
 */
#include "effects/QAudioEffctBass.h"

#include "device/DeviceLayout.h"

#include <QSettings>
#include <algorithm>

namespace {

// Plain bytes keep the table constexpr; buildWheel() makes the QColor copies that an effect can
// rotate.
struct WheelEntry {
    quint8 red, green, blue;
};

// Hue ring from blue through cyan, green, yellow, red and magenta back to blue.
// clang-format off
constexpr WheelEntry kWheel[QAudioEffctBass::kWheelSize] = {
    {0, 5, 255}, {0, 17, 255}, {0, 29, 255}, {0, 48, 255},
    {0, 65, 255}, {0, 85, 255}, {0, 105, 255}, {0, 127, 255},
    {0, 137, 255}, {0, 148, 255}, {0, 161, 255}, {0, 171, 255},
    {0, 182, 255}, {0, 192, 255}, {0, 202, 255}, {0, 211, 255},
    {0, 220, 255}, {0, 229, 255}, {0, 237, 255}, {0, 243, 255},
    {0, 250, 255}, {0, 255, 255}, {0, 255, 250}, {0, 255, 246},
    {0, 255, 238}, {0, 255, 231}, {0, 255, 223}, {0, 255, 214},
    {0, 255, 205}, {0, 255, 195}, {0, 255, 186}, {0, 255, 175},
    {0, 255, 165}, {0, 255, 153}, {0, 255, 143}, {0, 255, 130},
    {0, 255, 114}, {0, 255, 93}, {0, 255, 73}, {0, 255, 54},
    {0, 255, 37}, {0, 255, 21}, {0, 255, 8}, {0, 255, 0},
    {11, 255, 0}, {22, 255, 0}, {36, 255, 0}, {52, 255, 0},
    {70, 255, 0}, {87, 255, 0}, {106, 255, 0}, {126, 255, 0},
    {136, 255, 0}, {144, 255, 0}, {152, 255, 0}, {159, 255, 0},
    {168, 255, 0}, {176, 255, 0}, {183, 255, 0}, {192, 255, 0},
    {198, 255, 0}, {206, 255, 0}, {212, 255, 0}, {220, 255, 0},
    {225, 255, 0}, {231, 255, 0}, {237, 255, 0}, {243, 255, 0},
    {247, 255, 0}, {251, 255, 0}, {255, 255, 0}, {255, 249, 0},
    {255, 242, 0}, {255, 236, 0}, {255, 225, 0}, {255, 215, 0},
    {255, 206, 0}, {255, 195, 0}, {255, 183, 0}, {255, 170, 0},
    {255, 159, 0}, {255, 145, 0}, {255, 132, 0}, {255, 105, 0},
    {255, 68, 0}, {255, 34, 0}, {255, 10, 0}, {255, 0, 5},
    {255, 0, 17}, {255, 0, 30}, {255, 0, 50}, {255, 0, 69},
    {255, 0, 91}, {255, 0, 113}, {255, 0, 131}, {255, 0, 142},
    {255, 0, 155}, {255, 0, 165}, {255, 0, 177}, {255, 0, 189},
    {255, 0, 199}, {255, 0, 209}, {255, 0, 219}, {255, 0, 229},
    {255, 0, 236}, {255, 0, 243}, {255, 0, 250}, {255, 0, 255},
    {250, 0, 255}, {243, 0, 255}, {237, 0, 255}, {228, 0, 255},
    {220, 0, 255}, {209, 0, 255}, {200, 0, 255}, {189, 0, 255},
    {178, 0, 255}, {168, 0, 255}, {158, 0, 255}, {143, 0, 255},
    {131, 0, 255}, {111, 0, 255}, {90, 0, 255}, {69, 0, 255},
    {50, 0, 255}, {31, 0, 255}, {16, 0, 255}, {5, 0, 255},
};
// clang-format on

} // namespace

QAudioEffctBass::QAudioEffctBass(QObject* parent) : QObject(parent) {}

QAudioEffctBass::~QAudioEffctBass() = default;

// prepareLayout() runs even when the model has no file, so an effect that clears its lists there
// ends up with no keys rather than the previous keyboard's. No lock is taken here.
void QAudioEffctBass::loadLayout(const QString& code) {
    prepareLayout();
    if (auto layout = openLayoutFile(code))
        readLayout(*layout);
}

void QAudioEffctBass::loadLayoutFrom(const QSettings& layout) {
    prepareLayout();
    readLayout(layout);
}

void QAudioEffctBass::readLayout(const QSettings&) {}

void QAudioEffctBass::unloadLayout() {}

int QAudioEffctBass::effectType() {
    return kTypeNone;
}

// Each channel is its own atomic, so the GUI thread can store a colour without waiting on
// frameMutex for a frame to finish.
void QAudioEffctBass::setColour(QColor value) {
    colour[0].store(quint8(value.red()));
    colour[1].store(quint8(value.green()));
    colour[2].store(quint8(value.blue()));
}

void QAudioEffctBass::setColorTyp(quint8 type) {
    colorTyp.store(type);
}

void QAudioEffctBass::render(const float*, quint8, korvelin::FrameSink&, float) {}

// Waits for the frame in progress, then swaps the lists. QMutex is not recursive by default, so
// calling this from inside render(), where the drawer already holds frameMutex, would deadlock.
void QAudioEffctBass::reloadLayout(const QString& code) {
    QMutexLocker lock(&frameMutex);
    unloadLayout();
    loadLayout(code);
    m_layoutReloads.fetch_add(1);
}

// Appends to whatever the wheel holds, so an effect calls it once, in its constructor; a second
// call would double the 128 entries.
void QAudioEffctBass::buildWheel() {
    wheel.reserve(wheel.size() + kWheelSize);
    for (const WheelEntry& entry : kWheel)
        wheel.append(QColor(entry.red, entry.green, entry.blue));
}

QColor QAudioEffctBass::wheelColour(quint8 i) const {
    if (i >= wheel.size())
        return QColor();
    return wheel.at(i);
}

// With n = 1 the second entry comes to the front and the first goes to the end. The empty check
// also keeps the modulo from dividing by zero.
void QAudioEffctBass::rotateWheel(quint8 n) {
    if (wheel.isEmpty())
        return;
    const qsizetype shift = n % wheel.size();
    std::rotate(wheel.begin(), wheel.begin() + shift, wheel.end());
}

QColor QAudioEffctBass::fixedColour() const {
    return QColor(colour[0].load(), colour[1].load(), colour[2].load());
}

// With a 520-byte frame the highest accepted offset is 516, which fills bytes 516 to 518. Byte
// 519, the single-colour marker, therefore cannot be overwritten by a key.
void QAudioEffctBass::setKey(int offset, quint8 red, quint8 green, quint8 blue) {
    if (offset < 0 || offset > kLastKeyOffset)
        return;
    frame[offset] = red;
    frame[offset + 1] = green;
    frame[offset + 2] = blue;
}

// The check comes first because QSettings also opens on a path without a file and simply reads as
// empty; the null result is what lets loadLayout() skip readLayout().
std::unique_ptr<QSettings> QAudioEffctBass::openLayoutFile(const QString& code) {
    if (!korvelin::layoutExists(code))
        return nullptr;
    return std::make_unique<QSettings>(korvelin::layoutPath(code), QSettings::IniFormat);
}

QAudioEffctBass::KeyList QAudioEffctBass::parseKeyList(const QString& text, bool keepNegative) {
    const korvelin::LayoutKeyList keys = korvelin::parseKeyList(text);
    return keepNegative ? keys : korvelin::keysOnly(keys);
}

int QAudioEffctBass::readIndexCount(const QSettings& layout, const QString& section) {
    return korvelin::layoutEntryCount(layout, section);
}

QAudioEffctBass::KeyGrouping QAudioEffctBass::readKeySection(const QSettings& layout,
                                                             const QString& section,
                                                             bool keepNegative) {
    // Filtering works inside each list and removes no list, so a list's index still tells which
    // RowButton entry it came from, even if it ends up empty.
    KeyGrouping grouping = korvelin::readKeyLists(layout, section);
    if (!keepNegative) {
        for (KeyList& keys : grouping)
            keys = korvelin::keysOnly(keys);
    }
    return grouping;
}
