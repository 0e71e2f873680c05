/*
 * Presents the current keyboard to OpenRGB clients as one controller and carries out their light
 * and mode requests. The layout's key grid fixes the LED numbering, and a colour buffer of the
 * same length holds what clients sent. In Direct mode that buffer is turned into a frame for the
 * writer, while effects and Off are run through the lighting session. The session reports when the
 * page takes the lighting back, and the set of Direct clients decides when a disconnect gives it
 * back. Device signals and a timer lead to the same check, which relearns the keyboard when it has
 * changed.
 */
#include "server/OpenRgbKeyboard.h"

#include "device/DeviceLayout.h"
#include "device/HID_API.h"
#include "effects/EffectHost.h"
#include "effects/EffectTypes.h"
#include "effects/LightingSession.h"

#include <QTimer>

namespace korvelin {

using namespace openrgb;

namespace {

// Works on UTF-16 units, so a character outside the basic plane becomes two question marks.
// Control characters are replaced as well.
std::string ascii(const QString& text) {
    // Some clients decode names as US-ASCII.
    std::string out;
    for (const QChar c : text)
        out.push_back(c.unicode() >= 0x20 && c.unicode() < 0x7F ? char(c.unicode()) : '?');
    return out;
}

QString colourText(const Colour& c) {
    return QString::asprintf("#%02x%02x%02x", c.red, c.green, c.blue);
}

} // namespace

// The text a client sees as the mode's name. An empty result means the type has none, and
// learnKeyboard then leaves that effect out of the modes.
QString effectModeName(int type) {
    switch (type) {
    case kEffectDanceSoft:
        return QStringLiteral("Dance Soft");
    case kEffectDazzlingRock:
        return QStringLiteral("Dazzling Rock");
    case kEffectCloudsRiseAndSnowFly:
        return QStringLiteral("Clouds Rise And Snow Fly");
    case kEffectLightFieldChange:
        return QStringLiteral("Light Field Change");
    case kEffectGurglingStream:
        return QStringLiteral("The Gurgling Stream");
    case kEffectBloomingPassion:
        return QStringLiteral("Blooming Passion");
    case kEffectSine:
        return QStringLiteral("Sine");
    case kEffectGurglingStreamPeaks:
        return QStringLiteral("The Gurgling Stream Peaks");
    case kEffectDynamicSpectrum:
        return QStringLiteral("Dynamic Spectrum");
    default:
        return {};
    }
}

// An empty grid, with height 0 and no LEDs, is the answer for a layout that cannot be opened, has
// no keys or is too large. controller() then describes a linear zone without LEDs.
KeyGrid keyGridOfLayout(const QString& deviceCode) {
    KeyGrid grid;
    const DeviceLayout layout(deviceCode);
    if (!layout.isOpen())
        return grid;
    const LayoutGrouping rows = layout.keyLists(QStringLiteral("Key_Columns"));
    // The longest row sets the width and shorter rows are padded. Rows of 3 and 2 keys give width
    // 3, and the last place, index 1 * 3 + 2 = 5, stays kNoLed.
    std::uint32_t width = 0;
    for (const LayoutKeyList& row : rows)
        width = std::max<std::uint32_t>(width, std::uint32_t(row.size()));
    // The map's length is a u16 on the wire.
    if (rows.isEmpty() || width == 0 || std::size_t(rows.size()) * width > 16381)
        return grid;
    grid.height = std::uint32_t(rows.size());
    grid.width = width;
    grid.map.assign(std::size_t(grid.height) * width, kNoLed);
    // One LED per offset: a key listed in several places gets several map cells but a single
    // index, named after the place met first.
    QHash<int, std::uint32_t> ledOfOffset;
    for (std::uint32_t y = 0; y < grid.height; ++y) {
        const LayoutKeyList& row = rows[int(y)];
        for (std::uint32_t x = 0; x < std::uint32_t(row.size()); ++x) {
            const int offset = row[int(x)];
            if (!isKeyOffsetInFrame(offset))
                continue;
            auto found = ledOfOffset.constFind(offset);
            if (found == ledOfOffset.cend()) {
                // The new LED's index is the list's length before the push, so the insert has to
                // come first. offsets and names grow together and share that index.
                found = ledOfOffset.insert(offset, std::uint32_t(grid.offsets.size()));
                grid.offsets.push_back(offset);
                // The layouts carry no key names: a key is named by its place.
                grid.names.push_back(QStringLiteral("Key: Row %1 Column %2").arg(y + 1).arg(x + 1));
            }
            grid.map[std::size_t(y) * width + x] = *found;
        }
    }
    return grid;
}

OpenRgbKeyboard::OpenRgbKeyboard(LightingSession& session, EffectChoiceSettings choices,
                                 QObject* parent)
    : QObject(parent), m_session(session), m_choices(choices),
      m_writer([&devices = session.devices()] { return devices.currentDevice(); },
               session.effects().pageMirror()),
      m_check(new QTimer(this)) {
    // The callback captures `this` and runs when client lighting ends. Cancelling the writer keeps
    // a pending client frame from landing over what the page chose.
    m_session.setClientLightingEnded([this] {
        // The page chose: the clients' Direct is over.
        m_clientMode = ClientMode::None;
        m_directClients.clear();
        m_writer.cancel();
    });
    // Signals and timer share one slot. That is harmless, since checkKeyboard does nothing when
    // the keyboard is the one already known.
    connect(&m_session.devices(), &HID_API::in_device, this, &OpenRgbKeyboard::checkKeyboard);
    connect(&m_session.devices(), &HID_API::Out_device, this, &OpenRgbKeyboard::checkKeyboard);
    connect(m_check, &QTimer::timeout, this, &OpenRgbKeyboard::checkKeyboard);
    m_check->setInterval(kCheckIntervalMs);
    // The first keyboard is learned without devicesChanged.
    learnKeyboard();
}

// The session's callback is cleared first, as it would otherwise point into a destroyed object.
OpenRgbKeyboard::~OpenRgbKeyboard() {
    m_session.setClientLightingEnded({});
    stop();
}

void OpenRgbKeyboard::stop() {
    m_check->stop();
    m_writer.stop();
}

void OpenRgbKeyboard::setWatching(bool watching) {
    if (!watching)
        m_check->stop();
    else if (!m_check->isActive())
        m_check->start();
}

void OpenRgbKeyboard::checkKeyboard() {
    const HidDevicePtr keyboard = m_session.keyboard();
    // The code is compared too, because the same device object may get another code, which means
    // another layout. With no keyboard now, it counts as the same only if none was known before.
    const bool same =
        keyboard ? (m_knowsKeyboard && m_known.lock() == keyboard && keyboard->deviceCode == m_code)
                 : !m_knowsKeyboard;
    if (same)
        return;
    // Learned before the signal, so a slot that asks for the controller at once gets the new one.
    learnKeyboard();
    Q_EMIT devicesChanged();
}

void OpenRgbKeyboard::learnKeyboard() {
    const HidDevicePtr keyboard = m_session.keyboard();
    m_known = keyboard;
    // Kept beside the weak pointer, since an expired pointer alone cannot tell a keyboard that
    // went away from one that was never there.
    m_knowsKeyboard = bool(keyboard);
    m_code = keyboard ? keyboard->deviceCode : QString();
    m_grid = keyboard ? keyGridOfLayout(m_code) : KeyGrid();
    // Sized to the LEDs and set to black. The update methods and showDirect rely on the colours
    // and the grid's offsets having equal length.
    m_colours.assign(m_grid.offsets.size(), Colour{});
    m_effects.clear();
    for (int type : supportedEffectTypes(m_code)) {
        // Types without a name are skipped and a repeated type is listed once, in the order the
        // device supports them.
        if (!effectModeName(type).isEmpty() &&
            std::find(m_effects.begin(), m_effects.end(), type) == m_effects.end())
            m_effects.push_back(type);
    }
}

int OpenRgbKeyboard::controllerCount() const {
    return m_knowsKeyboard ? 1 : 0;
}

bool OpenRgbKeyboard::valid(int index) const {
    return index == 0 && m_knowsKeyboard;
}

// This order is the mode numbering clients use: controller() advertises it and updateMode looks an
// index up in it. With two effects, Direct is 0, the effects 1 and 2, and Off 3. Off has to stay
// last, as activeModeIndex counts on it.
std::vector<OpenRgbKeyboard::ModeEntry> OpenRgbKeyboard::modeEntries() const {
    std::vector<ModeEntry> entries{{ModeEntry::Direct, 0}};
    for (int type : m_effects)
        entries.push_back({ModeEntry::Effect, type});
    entries.push_back({ModeEntry::Off, kEffectNone});
    return entries;
}

int OpenRgbKeyboard::activeModeIndex(const std::vector<ModeEntry>& entries) const {
    const bool clients = m_session.clientLighting();
    // Both conditions are needed: m_clientMode only tells what the clients chose, while the
    // session tells whether their lighting is still in force.
    if (clients && m_clientMode == ClientMode::Direct)
        return 0;
    const int running = m_session.runningEffectType();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind == ModeEntry::Effect && entries[i].type == running)
            return int(i);
    }
    return int(entries.size()) - 1; // Off
}

std::optional<Controller> OpenRgbKeyboard::controller(int index) const {
    if (!valid(index))
        return std::nullopt;
    // The object may be gone although the keyboard is still counted as known; the names then fall
    // back to the defaults and the version stays empty.
    const HidDevicePtr keyboard = m_known.lock();
    Controller c;
    c.type = kDeviceKeyboard;
    const QString product = keyboard ? keyboard->productName.trimmed() : QString();
    c.name = ascii(product.isEmpty() ? QStringLiteral("Tovix keyboard") : product);
    // The first word of the product name serves as the vendor.
    const QString vendor = product.section(QLatin1Char(' '), 0, 0);
    c.vendor = ascii(vendor.isEmpty() ? QStringLiteral("Tovix") : vendor);
    c.description = ascii(QStringLiteral("Keyboard model %1, lit by Korvelin").arg(m_code));
    // The high byte is printed without padding and the low byte with two hex digits, so 0x0123
    // reads "1.23".
    if (keyboard)
        c.version = ascii(QString::asprintf("%x.%02x", keyboard->versionNumber >> 8,
                                            keyboard->versionNumber & 0xFF));
    c.location = ascii(keyboard ? keyboard->path : QString());
    const AudioParams stored = m_choices.audioParams();
    const std::vector<ModeEntry> entries = modeEntries();
    for (const ModeEntry& entry : entries) {
        Mode mode;
        switch (entry.kind) {
        case ModeEntry::Direct:
            mode.name = "Direct";
            mode.flags = kHasPerLedColour;
            mode.colourMode = kColourPerLed;
            break;
        case ModeEntry::Off:
            mode.name = "Off";
            mode.value = kEffectNone;
            break;
        case ModeEntry::Effect:
            mode.name = ascii(effectModeName(entry.type));
            mode.value = entry.type;
            // The spectrum effect draws its own colours.
            if (entry.type != kEffectDynamicSpectrum) {
                mode.flags = kHasModeSpecificColour | kHasRandomColour;
                mode.coloursMin = 1;
                mode.coloursMax = 1;
                // What a client last chose for this effect wins; until then the stored settings
                // stand in, for the colour as well.
                const bool random = m_modeRandom.value(entry.type, stored.multiColour);
                mode.colourMode = random ? kColourRandom : kColourModeSpecific;
                mode.colours = {
                    m_modeColours.value(entry.type, Colour{stored.red, stored.green, stored.blue})};
            }
            break;
        }
        c.modes.push_back(mode);
    }
    c.activeMode = activeModeIndex(entries);
    Zone zone;
    zone.name = "Keyboard";
    // Equal minimum, maximum and count tell clients that the zone has a fixed size.
    zone.ledsMin = zone.ledsMax = zone.ledsCount = std::uint32_t(m_grid.offsets.size());
    if (m_grid.height > 0) {
        zone.type = kZoneMatrix;
        zone.height = m_grid.height;
        zone.width = m_grid.width;
        zone.map = m_grid.map;
    } else {
        zone.type = kZoneLinear;
    }
    c.zones = {zone};
    // The LED's value is computed from its frame offset: offsets 8, 11 and 14 give 0, 1 and 2.
    for (std::size_t i = 0; i < m_grid.offsets.size(); ++i)
        c.leds.push_back({ascii(m_grid.names[i]), std::uint32_t((m_grid.offsets[i] - 8) / 3)});
    c.colours = m_colours;
    return c;
}

// A shorter list changes the first LEDs and leaves the rest as they were; a longer one is refused
// whole. The colours are kept even when Direct is not active, so true does not mean that they are
// showing.
bool OpenRgbKeyboard::updateLeds(ClientId, int index, const std::vector<Colour>& colours) {
    if (!valid(index) || colours.size() > m_colours.size())
        return false;
    std::copy(colours.begin(), colours.end(), m_colours.begin());
    showDirect();
    return true;
}

bool OpenRgbKeyboard::updateZoneLeds(ClientId, int index, const ZoneColours& zone) {
    // One zone, from the first LED.
    if (!valid(index) || zone.zone != 0 || zone.colours.size() > m_colours.size())
        return false;
    std::copy(zone.colours.begin(), zone.colours.end(), m_colours.begin());
    showDirect();
    return true;
}

bool OpenRgbKeyboard::updateSingleLed(ClientId, int index, const SingleLed& led) {
    if (!valid(index) || led.led < 0 || std::size_t(led.led) >= m_colours.size())
        return false;
    m_colours[std::size_t(led.led)] = led.colour;
    showDirect();
    return true;
}

bool OpenRgbKeyboard::setCustomMode(ClientId client, int index) {
    if (!valid(index))
        return false;
    startDirect(client);
    return true;
}

// Carries out a mode choice by its index alone; of the mode the client sends back, only the colour
// mode and colours are used. False leaves the lighting as it was, since the checks come before the
// first change.
bool OpenRgbKeyboard::updateMode(ClientId client, int index, const ModeChoice& choice) {
    if (!valid(index))
        return false;
    const std::vector<ModeEntry> entries = modeEntries();
    if (choice.index < 0 || std::size_t(choice.index) >= entries.size())
        return false;
    const ModeEntry entry = entries[std::size_t(choice.index)];
    switch (entry.kind) {
    case ModeEntry::Direct:
        startDirect(client);
        return true;
    case ModeEntry::Off:
        // With the set empty, clientGone returns early, so Off stays in force after the client
        // that chose it disconnects. The same holds for an effect.
        m_directClients.clear();
        m_clientMode = ClientMode::Off;
        m_session.runForClient(kEffectNone);
        m_writer.submitBlank();
        return true;
    case ModeEntry::Effect:
        break;
    }
    const bool takesColour = entry.type != kEffectDynamicSpectrum;
    const bool random = choice.mode.colourMode == kColourRandom;
    if (takesColour) {
        // A colour choice inside the advertised ranges only.
        if (choice.mode.colourMode != kColourModeSpecific && !random)
            return false;
        // Exactly one colour, matching the advertised minimum and maximum of 1. It also guarantees
        // that front() below has something to return.
        if (!random && choice.mode.colours.size() != 1)
            return false;
    }
    m_directClients.clear();
    // Drops a Direct frame still waiting, so that it cannot overwrite the effect.
    m_writer.cancel();
    m_clientMode = ClientMode::Effect;
    m_session.runForClient(entry.type);
    if (takesColour) {
        m_modeRandom.insert(entry.type, random);
        // A random choice may carry a colour too. It is not applied, but it is remembered and
        // shown in the controller data.
        if (!choice.mode.colours.empty())
            m_modeColours.insert(entry.type, choice.mode.colours.front());
        m_session.effects().applyColour(random ? QStringLiteral("MCOLOR")
                                               : colourText(choice.mode.colours.front()));
    }
    return true;
}

// Each client that asks for Direct is remembered, but the session is switched only by the first. A
// client joining later just redraws the shared colours.
void OpenRgbKeyboard::startDirect(ClientId client) {
    m_directClients.insert(client);
    if (!(m_session.clientLighting() && m_clientMode == ClientMode::Direct)) {
        m_clientMode = ClientMode::Direct;
        m_session.runForClient(kEffectNone);
    }
    showDirect();
}

void OpenRgbKeyboard::showDirect() {
    // The update methods call this whatever the mode, so it is here that colours sent during an
    // effect, under the page's lighting or while the session is held dark are kept off the keys.
    if (!m_session.clientLighting() || m_clientMode != ClientMode::Direct || m_session.heldDark())
        return;
    // Starts at zero, so bytes that belong to no LED stay 0. Each LED fills three bytes in a row
    // from its offset: offset 11 covers 11, 12 and 13.
    Frame frame{};
    for (std::size_t i = 0; i < m_colours.size(); ++i) {
        const int offset = m_grid.offsets[i];
        frame[std::size_t(offset)] = m_colours[i].red;
        frame[std::size_t(offset) + 1] = m_colours[i].green;
        frame[std::size_t(offset) + 2] = m_colours[i].blue;
    }
    m_writer.submit(frame);
}

// The waiting frame is cancelled before the session takes the lighting back, so it cannot land on
// top of the page's effect.
void OpenRgbKeyboard::endDirect() {
    m_writer.cancel();
    m_clientMode = ClientMode::None;
    m_session.endClientLighting();
    // Nothing of the page's to go back to: the keys go dark.
    if (m_session.runningEffectType() == kEffectNone)
        m_writer.submitBlank();
}

// remove() is false for a client that never asked for Direct or whose claim was cleared by a later
// mode choice. While another Direct client remains, the colours stay.
void OpenRgbKeyboard::clientGone(ClientId client) {
    if (!m_directClients.remove(client) || !m_directClients.isEmpty())
        return;
    if (m_session.clientLighting() && m_clientMode == ClientMode::Direct)
        endDirect();
}

} // namespace korvelin
