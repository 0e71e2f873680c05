#pragma once
// A private PulseAudio server for capture tests: its own runtime folder and socket, null
// sinks instead of sound cards, allowed to run as root. Sets PULSE_SERVER in this process
// for its lifetime, so libpulse clients made here (and the tools it runs) use it.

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

    explicit PulseServer(std::vector<Sink> sinks);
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

    // pactl with the given arguments; true when it exited with 0.
    bool pactl(const QStringList& arguments, QByteArray* output = nullptr);
    // Several pacmd commands over one connection, so they reach the server back to back.
    bool pacmd(const QStringList& commands);
    QString defaultSink();

    // Plays interleaved float32 samples on `sink` with pacat, looping `seconds` worth of the
    // given data; returns at once. Replaces an earlier player on the same sink.
    bool play(const QString& sink, const QByteArray& floatSamples, int rate, int channels);
    void stopPlaying();

    QByteArray log() const;

    // One second of a sine, interleaved float32 with every channel the same.
    static QByteArray sine(double hz, double amplitude, int rate, int channels, double seconds);

private:
    QTemporaryDir m_dir;
    std::vector<Sink> m_sinks;
    std::unique_ptr<QProcess> m_daemon;
    std::vector<std::unique_ptr<QProcess>> m_players;
    std::vector<std::unique_ptr<QProcess>> m_keepAlive;
    QByteArray m_oldServer;
    bool m_hadServer = false;
    mutable QByteArray m_log;
};

} // namespace testsupport
