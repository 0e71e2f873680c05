#pragma once
// What the page has chosen, below the server: the keyboard in use (held by the device
// manager), the running effect and whether capture runs. "Choosing an effect turns capture
// on" lives here, so the server's commands and the tests drive it the same way.
//
// Threads: the GUI thread only. Start-up makes it and hands it the objects it drives, which
// outlive it.

#include "device/HidDeviceRecord.h"

#include <QString>

class EffectHost;
class HID_API;
class QNotificationClient;

class LightingSession {
public:
    LightingSession(HID_API& devices, EffectHost& effects, QNotificationClient& capture);

    HID_API& devices() const { return m_devices; }
    EffectHost& effects() const { return m_effects; }
    QNotificationClient& capture() const { return m_capture; }

    // The keyboard in use, as a reference of the caller's own; null without one.
    HidDevicePtr keyboard() const;
    // The device code the page chose last (12 lower-case digits); the effects read their
    // layout by it. A keyboard switch reloads the running effect's layout
    // (`reloadRunningEffect`), a first choice does not.
    QString deviceCode() const { return m_deviceCode; }
    void setDeviceCode(const QString& code, bool reloadRunningEffect);

    // Makes `type` the current effect (none for 180 and codes without one) and runs the
    // capture while one is current. True when an effect runs now.
    bool switchEffect(int type);
    // The type of the running effect; 180 without one.
    int runningEffectType() const;
    // Waits until the frame in progress and its pause are done (at most `timeoutMs`).
    bool waitUntilIdle(int timeoutMs = 10000);
    // The page went away: no effect, no capture, and the keyboard dropped once its last frame
    // has left it.
    void end();

private:
    HID_API& m_devices;
    EffectHost& m_effects;
    QNotificationClient& m_capture;
    QString m_deviceCode;
};
