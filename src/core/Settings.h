#pragma once

#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>
#include <utility>

namespace korvelin {

// Per-user data folder: generic data location + "/Korvelin_v1-0-0-5".
QString programDataFolder();

// INI settings (UTF-8) at `path`, or none for an empty path or a path that is there but is
// not a regular file (a FIFO would block the reader, a folder cannot hold settings). The file
// is created when its folder exists. For the layout files, which are only read; data.ini goes
// through SettingsStore.
std::unique_ptr<QSettings> openIniSettings(const QString& path);

// data.ini is never read when it is larger than this: it is refused as a whole.
inline constexpr qint64 kSettingsSizeLimit = 1024 * 1024;

using SettingChanges = QList<std::pair<QString, QVariant>>;

// data.ini as this process knows it: its values, and the ones set but not yet written. Made
// by whoever owns the program (start-up, a test), which hands small views of it (below) to
// the parts that need a few keys. Its worker thread ("korvelin-ini") does every write and the
// reads of a large file; it ends with the store.
class SettingsStore {
public:
    // data.ini in `dataFolder`. Nothing is read, made or started until the store is used.
    explicit SettingsStore(const QString& dataFolder);
    // finish(), then the worker is joined.
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    QString path() const;

    // The value of `key` ("group/name") in data.ini, or the one set during this run that is
    // not written yet; invalid when neither. Never waits on the file: data.ini is read again
    // only when it changed, at once while it is small (up to 64 KiB), else by the worker, the
    // values read before standing meanwhile. A data.ini larger than kSettingsSizeLimit or
    // that is not a regular file is not read (that is reported).
    QVariant value(const QString& key) const;

    // Sets the values at once (value() returns them) and hands them to the worker, which
    // writes them to data.ini in one go, in the order given, waiting on nothing: a lock left
    // by a program that is gone is taken over, one that a live program holds puts the write
    // off (tried again every 500 ms). A write that fails (a full disk) leaves data.ini as it
    // was, is reported (reportSettingsFailure) and the values stay in memory, tried again at
    // the next store and every 5 s; a data.ini that reads badly is moved aside and a new one
    // written with the values kept, and that is reported too.
    void store(const SettingChanges& changes);
    void store(const QString& key, const QVariant& value);

    // Waits up to `ms` until the worker has tried to write what was stored and read what a
    // reader asked for; true when data.ini holds all that was stored. For tests: nothing in
    // the program waits for the worker.
    bool waitUntilWritten(int ms = 5000);
    // At the end: the worker writes what is left, given at most `ms`, and stops; nothing is
    // written after. The destructor does it; the quit road calls it earlier.
    void finish(int ms = 2000);

    // At start, before the first write: removes what a Korvelin that ended abruptly left in
    // the data folder (its work folders, QSaveFile's new files of data.ini, its lock), the
    // owner's own and only where no live process can still be using it, and logs one line
    // naming them. Returns their names.
    QStringList removeLeftovers();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// Says once per run, in the log and on standard error, that settings cannot be stored:
// "Settings cannot be stored (<reason>); the choices of this run are kept in memory".
void reportSettingsFailure(const QString& reason);
// An unreadable data.ini is moved aside as data.ini.unreadable-YYYYMMDD-HHMMSS (the newest
// three kept) and a new one started; that is told the same way, once per run: "Settings
// could not be read (<reason>); the file was moved to <path> and a new one was started with
// the settings Korvelin keeps".
// The user was already told in other words (the data folder check at start): no second line.
void markSettingsFailureReported();
// Tests: the next failure (and the next rewrite of an unreadable data.ini) is reported again.
void resetSettingsFailureReport();

struct AudioParams {
    bool multiColour = true;
    int gain = 0;
    int smoothing = 0;
    quint8 red = 255;
    quint8 green = 0;
    quint8 blue = 0;
    int gainValue = 30;
    int colourMode = 4;
};

// The views: cheap values over a store that outlives them, each for the keys of one part.

// [Server] AllowedOrigins and DeniedOrigins: the origins the user answered for.
class OriginSettings {
public:
    enum List { Allowed, Denied };
    explicit OriginSettings(SettingsStore& store) : m_store(&store) {}
    // The list as stored: one comma-separated text, or the list Qt's INI reading makes of it
    // unquoted. Parts are as written (not trimmed, empty ones kept).
    QStringList origins(List list) const;
    void storeOrigins(List list, const QStringList& origins) const;

private:
    SettingsStore* m_store;
};

// The effect chosen last ([AudioParam] DefaultAudio) and the spectrum's values that the
// "Prams" reply reports.
class EffectChoiceSettings {
public:
    explicit EffectChoiceSettings(SettingsStore& store) : m_store(&store) {}
    // The stored type; invalid when none.
    QVariant defaultEffect() const;
    void storeDefaultEffect(int type) const;
    // The "AudioParam" values, with their defaults.
    AudioParams audioParams() const;

private:
    SettingsStore* m_store;
};

// The keyboard chosen last: [default] LoadTemp (the last request) and Load (the last one that
// worked), both the page's command as JSON text.
class DeviceChoiceSettings {
public:
    explicit DeviceChoiceSettings(SettingsStore& store) : m_store(&store) {}
    QString load() const;
    // In one write; `load` only when given.
    void storeChoice(const QString& loadTemp, std::optional<QString> load) const;

private:
    SettingsStore* m_store;
};

// [Session]: what Korvelin does with the desktop session.
class SessionSettings {
public:
    explicit SessionSettings(SettingsStore& store) : m_store(&store) {}
    // RestoreAtStart: false unless set.
    bool restoreAtStart() const;
    // DarkWhileAsleep, DarkWhileLocked: true unless set otherwise.
    bool darkWhileAsleep() const;
    bool darkWhileLocked() const;

private:
    SettingsStore* m_store;
};

// [Update]: where the version file is, the TLS authority and the signing key.
class UpdateSettings {
public:
    explicit UpdateSettings(SettingsStore& store) : m_store(&store) {}
    QString versionUrl() const; // trimmed
    QString caFile() const;
    QString publicKey() const; // trimmed

private:
    SettingsStore* m_store;
};

// [OpenRGB]: the SDK server Korvelin may offer. Server: off unless set; Port: 6742.
class OpenRgbSettings {
public:
    static constexpr int kDefaultPort = 6742;
    explicit OpenRgbSettings(SettingsStore& store) : m_store(&store) {}
    bool server() const;
    int port() const;

private:
    SettingsStore* m_store;
};

} // namespace korvelin
