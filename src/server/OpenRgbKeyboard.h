#pragma once
// The keyboard that Korvelin has open, as SDK clients see it: one controller of type
// keyboard, named by its product string, located at its device path, with one matrix zone
// from its layout's key grid ([Key_Columns]: one keyboard row per entry). Its modes are
// "Direct" (the client's own colours per LED), Korvelin's effects under their catalogue names,
// and "Off". A client's choice runs through the lighting session, so the page and the clients
// share the keyboard: the last one to choose wins, and when the last client that chose Direct
// leaves, the page's own choice comes back.
//
// Threads: the GUI thread; Direct frames leave on the DirectFrameWriter's thread.

#include "core/Settings.h"
#include "effects/DirectFrames.h"
#include "server/OpenRgbServer.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <vector>

class QTimer;

namespace korvelin {

class LightingSession;

// The catalogue name of an effect type; empty for codes without an effect.
QString effectModeName(int type);

// The key grid of a layout: LED i of the zone is the key whose red byte is at
// `offsets[i]`, placed at row y, column x where map[y * width + x] == i.
struct KeyGrid {
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::vector<std::uint32_t> map;
    std::vector<int> offsets;
    std::vector<QString> names;
};
KeyGrid keyGridOfLayout(const QString& deviceCode);

class OpenRgbKeyboard : public QObject, public OpenRgbControllers {
    Q_OBJECT
public:
    // How often the keyboard in use is compared with the one the clients know while clients
    // are connected, besides the device manager's arrivals and removals and every packet
    // (the page may switch keyboards).
    static constexpr int kCheckIntervalMs = 250;

    // `session` must outlive this object.
    OpenRgbKeyboard(LightingSession& session, EffectChoiceSettings choices,
                    QObject* parent = nullptr);
    ~OpenRgbKeyboard() override;

    // Ends the Direct writer's thread (before the keyboards' transport goes).
    void stop();

    void refresh() override { checkKeyboard(); }
    int controllerCount() const override;
    std::optional<openrgb::Controller> controller(int index) const override;
    bool updateLeds(ClientId client, int index, const std::vector<openrgb::Colour>&) override;
    bool updateZoneLeds(ClientId client, int index, const openrgb::ZoneColours&) override;
    bool updateSingleLed(ClientId client, int index, const openrgb::SingleLed&) override;
    bool setCustomMode(ClientId client, int index) override;
    bool updateMode(ClientId client, int index, const openrgb::ModeChoice&) override;
    void clientGone(ClientId client) override;

    DirectFrameWriter& directFrames() { return m_writer; }
    // The keyboard in use is compared with the one the clients know now.
    void checkKeyboard();
    // Whether clients are connected: only then is the keyboard compared on a timer.
    void setWatching(bool watching);

Q_SIGNALS:
    // The keyboard went, came or was replaced: clients read the list again.
    void devicesChanged();

private:
    enum class ClientMode { None, Direct, Effect, Off };
    struct ModeEntry {
        enum Kind { Direct, Effect, Off } kind = Direct;
        int type = 0; // the effect's code
    };

    // Rebuilds the grid and modes for the keyboard in use.
    void learnKeyboard();
    std::vector<ModeEntry> modeEntries() const;
    bool valid(int index) const;
    int activeModeIndex(const std::vector<ModeEntry>& entries) const;
    // The Direct colours go out when Direct runs.
    void showDirect();
    void startDirect(ClientId client);
    void endDirect();

    LightingSession& m_session;
    EffectChoiceSettings m_choices;
    DirectFrameWriter m_writer;
    QTimer* m_check;
    std::weak_ptr<HidDeviceRecord> m_known; // compared, never used
    bool m_knowsKeyboard = false;
    QString m_code;
    KeyGrid m_grid;
    std::vector<openrgb::Colour> m_colours;
    std::vector<int> m_effects; // effect modes, in the layout's order
    // Each effect mode's colour as a client set it; the page's stored colour until then.
    QHash<int, openrgb::Colour> m_modeColours;
    QHash<int, bool> m_modeRandom;
    ClientMode m_clientMode = ClientMode::None;
    QSet<ClientId> m_directClients;
};

} // namespace korvelin
