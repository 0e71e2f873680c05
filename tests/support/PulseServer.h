#pragma once
// A private sound server for capture tests: its own runtime folder and socket, null sinks
// instead of sound cards, allowed to run as root. Either PulseAudio, or PipeWire with its
// session manager and PulseAudio server (dbus-daemon, pipewire, wireplumber, pipewire-pulse)
// reached through the same protocol. Sets PULSE_SERVER in this process for its lifetime, so
// libpulse clients made here (and the tools it runs) use it, and PIPEWIRE_RUNTIME_DIR to its
// runtime folder, so native PipeWire clients find the private daemon (or, beside a
// PulseAudio, no PipeWire at all).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace testsupport {

class PulseServer {
public:
    struct Sink {
        QString name;
        int rate = 48000;
        int channels = 2;
    };

    enum class Kind { PulseAudio, PipeWire };
    struct Options {
        Kind kind = Kind::PulseAudio;
        // Endless low-latency silence on every sink, so a capture gets blocks at once; off,
        // a sink with nothing playing suspends after suspendSeconds.
        bool keepSinksAwake = true;
        int suspendSeconds = 1;
    };

    explicit PulseServer(std::vector<Sink> sinks);
    PulseServer(std::vector<Sink> sinks, Options options);
    // Why a server of that kind cannot be started here (a missing program), or empty.
    static QString missingTools(Kind kind);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the daemon (again) and waits until it answers; false with the reason in log().
    bool start(int waitMs = 10000);
    // Ends the daemon at once (SIGKILL), as a crash would.
    void kill();
    bool isRunning() const;

    QString serverAddress() const; // "unix:<socket>"
    QProcessEnvironment clientEnvironment() const;

    // The sink's state as pactl lists it ("RUNNING", "IDLE", "SUSPENDED"), empty if unknown.
    QString sinkState(const QString& sink);
    // Source outputs (record streams) of the server right now, -1 when it cannot be asked.
    int recordStreams();

    // pactl with the given arguments; true when it exited with 0.
    bool pactl(const QStringList& arguments, QByteArray* output = nullptr);
    // Several pacmd commands over one connection, so they reach the server back to back.
    bool pacmd(const QStringList& commands);
    QString defaultSink();
    // Makes `sink` the default and waits until the server says so (a session manager applies
    // it a moment later); false when it did not within `waitMs`.
    bool makeDefault(const QString& sink, int waitMs = 5000);

    // Plays interleaved float32 samples on `sink` with pacat, looping `seconds` worth of the
    // given data; returns at once. Replaces an earlier player on the same sink.
    bool play(const QString& sink, const QByteArray& floatSamples, int rate, int channels);
    void stopPlaying();

    QByteArray log() const;

    // One second of a sine, interleaved float32 with every channel the same.
    static QByteArray sine(double hz, double amplitude, int rate, int channels, double seconds);

private:
    bool startPulseAudio(int waitMs);
    bool startPipeWire(int waitMs);
    bool waitForServer(int waitMs);

    QTemporaryDir m_dir;
    std::vector<Sink> m_sinks;
    Options m_options;
    std::unique_ptr<QProcess> m_daemon;
    // PipeWire: the bus, pipewire and wireplumber beside m_daemon (pipewire-pulse).
    std::vector<std::unique_ptr<QProcess>> m_helpers;
    std::vector<std::unique_ptr<QProcess>> m_players;
    std::vector<std::unique_ptr<QProcess>> m_keepAlive;
    QByteArray m_oldServer;
    bool m_hadServer = false;
    QByteArray m_oldRuntime;
    bool m_hadRuntime = false;
    mutable QByteArray m_log;
};

} // namespace testsupport
