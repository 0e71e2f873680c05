#pragma once
// The seam between the capture object and whatever plays the PC's sound: the monitor of
// the default PulseAudio/PipeWire sink, or a WAV file for tests and demonstrations.
//
// Threads: start(), probe(), setActive() and the destructor are called by the owner (the GUI
// thread); read() only by the capture thread; interrupt(), muted(), isOpen() and format()
// from any thread. A source that captures on a thread of its own (a sound server's callback)
// only queues blocks there and wakes the reader: whatever is done with a block (analysis,
// drawing, the write to the keyboard, which may block) happens on the reader's thread.

#include "audio/AudioFormat.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvelin {

// One block of captured audio: 10 ms of interleaved frames in `format`.
struct CaptureBlock {
    std::vector<std::uint8_t> bytes; // frames * format.bytesPerFrame(); capacity is reused
    std::uint32_t frames = 0;
    AudioFormat format;
    bool more = false; // another block is already waiting behind this one
};

class LoopbackSource {
public:
    enum class ReadStatus {
        Block,       // `block` holds the next block
        Timeout,     // nothing arrived in time (silence on a suspended sink, a switch under way)
        Interrupted, // interrupt() was called
        Unavailable, // no stream at the moment (no sound server, no sink); waited out the time-out
    };

    virtual ~LoopbackSource() = default;

    // Begins opening (connecting to the sound server, reading the file header). Returns at once;
    // a PulseAudio source keeps trying on its own when the server is missing or goes away.
    virtual void start() = 0;

    // Waits at most `timeoutMs` for the first opening attempt to settle; true when a stream
    // can be captured now.
    virtual bool probe(int timeoutMs) = 0;

    // True while a stream exists that read() can deliver from.
    virtual bool isOpen() const = 0;

    // While inactive nothing is read from the server and nothing is queued; read() only waits.
    // Activating discards whatever was queued before, so the first block is current; either
    // call drops a pending interrupt().
    virtual void setActive(bool active) = 0;

    // The next block, waiting at most `timeoutMs` (kNoTimeout: until a block comes or
    // interrupt() is called, so a reader costs nothing while nothing plays). Blocks that the
    // reader was too slow to take are dropped, never queued up: what read() returns is at
    // most a few blocks old.
    static constexpr int kNoTimeout = -1;
    virtual ReadStatus read(CaptureBlock& block, int timeoutMs) = 0;

    // Makes the current or the next read() return Interrupted at once (one-shot).
    virtual void interrupt() = 0;

    // Mute state of the captured output device.
    virtual bool muted() const = 0;

    // Called (on a source-owned thread) after the capture moved to another output device,
    // with that device's name.
    void setDeviceChangedHandler(std::function<void(const QString&)> handler) {
        m_deviceChanged = std::move(handler);
    }

protected:
    void notifyDeviceChanged(const QString& device) const {
        if (m_deviceChanged)
            m_deviceChanged(device);
    }

private:
    std::function<void(const QString&)> m_deviceChanged;
};

} // namespace korvelin
