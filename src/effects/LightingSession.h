#pragma once
// What the page has chosen, below the server: the keyboard in use (held by the device
// manager), whether it is ready and which effects its model offers, the effect type chosen,
// the running effect and whether capture runs. "Choosing an effect turns capture on" lives
// here, so the server's command handlers and the tests drive it the same way.
//
// Threads: the GUI thread only. Start-up makes it and hands it the objects it drives, which
// outlive it.

#include "device/HidDeviceRecord.h"
#include "effects/EffectTypes.h"

#include <QList>
#include <QString>
#include <functional>

class HID_API;
class QNotificationClient;

namespace korvelin {

class EffectHost;

// The keyboard a page (or the restore at start) asks for.
struct KeyboardRequest {
    QString code; // 12 lower-case hexadecimal digits, the model's layout
    quint16 vid = 0;
    quint16 pid = 0;
    bool isCable = true;
};

// What came of asking for a keyboard.
enum class KeyboardOutcome {
    InUse,         // it is the page's keyboard already
    Opened,        // found and opened: the first keyboard of the page (or of the restore)
    Switched,      // the page's keyboard until now was replaced (and parked)
    NotFound,      // no keyboard answered on a first search
    SwitchNotFound // none to switch to; the keyboard in use stays
};

class LightingSession {
public:
    // Why the keys are held dark; several may hold at once.
    enum DarkReason : unsigned { Asleep = 1u, Locked = 2u };
    // Told (GUI thread) whenever an effect starts or stops running.
    using RunningObserver = std::function<void(bool running)>;

    LightingSession(HID_API& devices, EffectHost& effects, QNotificationClient& capture);

    HID_API& devices() const { return m_devices; }
    EffectHost& effects() const { return m_effects; }
    QNotificationClient& capture() const { return m_capture; }

    // The keyboard in use, as a reference of the caller's own; null without one.
    HidDevicePtr keyboard() const;
    // The keyboard as the page's commands see it: none while it was lit at start and no page
    // has chosen a keyboard yet, as on any start.
    HidDevicePtr pageKeyboard() const { return m_restored ? nullptr : keyboard(); }

    // Asked for by a page: a keyboard already in use is kept, a first one is searched for, a
    // ready one is switched (after the frame in flight, at most 10 s). Whatever is opened is
    // also what the device manager asks for when it returns, and the running effect reloads
    // its layout only when the model changes.
    KeyboardOutcome useKeyboard(const KeyboardRequest& request);
    // Asked for by the restore at start: opened as on a first search and lit with `effect`,
    // but not the page's (restored()). NotFound leaves the manager asking for it.
    KeyboardOutcome restoreKeyboard(const KeyboardRequest& request, int effect);
    // The restored keyboard is back: it lights with `effect`, as restoreKeyboard would.
    void lightRestored(const QString& code, int effect);
    // The device code the page chose last (12 lower-case digits), empty once forgotten. The
    // effects read their layout by it: the running effect reloads it when the code differs
    // from the layout it draws on (a reload restarts its drawing state).
    QString deviceCode() const { return m_deviceCode; }
    void setDeviceCode(const QString& code);

    // The page's keyboard is open and may be switched (rather than searched for again).
    bool keyboardReady() const { return m_keyboardReady; }
    // A page's keyboard: lighting restored at start is the page's from then on.
    void setKeyboardReady(bool ready) {
        m_keyboardReady = ready;
        if (ready)
            m_restored = false;
    }
    // The effect types the keyboard's model offers; empty while none is known.
    QList<int> supportedEffects() const { return m_supportedEffects; }
    void setSupportedEffects(const QList<int>& types) { m_supportedEffects = types; }

    // The effect type the page chose last; 180 before any choice and once forgotten.
    int chosenEffectType() const { return m_chosenEffectType; }
    // The page's choice: a new type switches the effect (see switchEffect); the type already
    // chosen leaves the running effect and its drawing state alone. True when it switched.
    bool chooseEffect(int type);
    // Makes `type` the current effect (none for 180 and codes without one) and runs the
    // capture while one is current. True when an effect runs now.
    bool switchEffect(int type);
    // The type of the running effect; 180 without one.
    int runningEffectType() const;
    // Waits until the frame in progress and its pause are done (at most `timeoutMs`).
    bool waitUntilIdle(int timeoutMs = 10000);
    // The keyboard went away: the running effect is left alone, but the page's choices
    // (keyboard ready, its effects, the effect type, the device code) are forgotten.
    void forgetChoices();
    // The page went away: no effect, no capture, the keyboard dropped once its last frame has
    // left it, and the page's choices forgotten. Lighting restored at start that no page has
    // chosen anything for yet (restored()) is not the page's to end.
    void end();
    // The keyboard and effect were set at start (lightRestored), not by a page; until a page
    // chooses a keyboard, a returning keyboard is not the page's either.
    bool restored() const { return m_restored; }

    // The keys go dark for `reason`: capture pauses and the keyboard in use gets the blank,
    // after which `blanked` runs (on the draw thread; at once, on the caller's, when nothing
    // runs or the keys are dark already). The effect, the keyboard and the page's choices stay as
    // they are.
    void holdDark(DarkReason reason, const std::function<void()>& blanked = {});
    // `reason` no longer holds; once none does, the current effect draws again.
    void releaseDark(DarkReason reason);
    bool heldDark() const { return m_darkReasons != 0; }
    // A keyboard came back while dark: it gets the blank too instead of its own lighting.
    void keyboardReturned();
    void setRunningObserver(RunningObserver observer) { m_runningObserver = std::move(observer); }

    // An SDK client lights the keys: `type` runs (none for 180, while the client sends its
    // own frames) without becoming the page's choice. The page's next choice, even of the
    // type it chose before, takes the keys back.
    void runForClient(int type);
    bool clientLighting() const { return m_clientLighting; }
    // The clients are done: the effect the page chose last (or the one restored at start)
    // runs again; none when there is neither. Nothing when no client lights the keys.
    void endClientLighting();
    // The effect the keys go back to when the clients are done; 180 for none.
    int ownEffectType() const { return m_ownEffectType; }
    // Told (GUI thread) when the page's choice ends a client's lighting.
    void setClientLightingEnded(std::function<void()> ended) {
        m_clientLightingEnded = std::move(ended);
    }

private:
    HID_API& m_devices;
    EffectHost& m_effects;
    QNotificationClient& m_capture;
    QString m_deviceCode;
    bool m_keyboardReady = false;
    QList<int> m_supportedEffects;
    int m_chosenEffectType = kEffectNone;
    unsigned m_darkReasons = 0;
    bool m_restored = false;
    bool m_running = false;
    RunningObserver m_runningObserver;
    bool m_clientLighting = false;
    int m_ownEffectType = kEffectNone;
    std::function<void()> m_clientLightingEnded;
};

} // namespace korvelin
