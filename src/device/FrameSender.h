#pragma once
// What goes on the wire for a lighting frame. An effect fills a 520-byte frame; the sender
// turns it into the reports of the record's link and keeps the pace between them:
//   cable:    one feature report (header in bytes 0..7), then 20 ms + the record's extraDelay;
//   wireless: one single-colour report and 20 ms when byte 519 is 0xFF, otherwise the
//             colour-group chunks with 8 ms (13 ms on AMD processors) after each.
// Everything here runs on the thread that draws the frame.

#include "device/FrameSink.h"

#include <QByteArrayView>
#include <functional>
#include <memory>

struct HidDeviceRecord;

namespace korvelin {

// The single steps, for callers that need one report without the pacing.

// Sends a 520-byte frame to a cable record: writes the header into bytes 0..7 of `frame`
// (the frame itself, as the page mirror needs no header) and sends it as one feature
// report of the record's feature length (zero-padded or cut to that length). Does not
// sleep. Returns bytes sent, -1 or -2.
int sendCableFrame(HidDeviceRecord* record, unsigned char* frame);

// Milliseconds to wait after a cable frame: 20 plus the record's extraDelay.
int cableFrameDelayMs(const HidDeviceRecord* record);

// Wireless single colour (LED 0's colour for the whole keyboard). Does not sleep.
int sendSingleColour(HidDeviceRecord* record, const unsigned char* frame);

// Wireless colour groups of the frame's LEDs 0..128; `beforeChunk` (if any) runs before each
// chunk is written and `afterChunk` after it. Returns the number of chunks sent (0 for an
// all-black frame), -1 when a write failed (the rest is not sent) or -2.
int sendColourGroups(HidDeviceRecord* record, const unsigned char* frame,
                     const std::function<void()>& afterChunk = {},
                     const std::function<void()>& beforeChunk = {});

// Wireless blank report with the record's reportId. Returns bytes written, -1 or -2.
int sendWirelessBlank(HidDeviceRecord* record);

// The sink for a keyboard's link: whoever draws binds it to the keyboard for the frame.
class FrameSender : public FrameSink {
public:
    using Sleeper = std::function<void(int ms)>;
    // Receives the page's copy of every frame sent through the sink (520 bytes). The view
    // lasts for the call only: most frames are dropped by the page's pace, so no copy is made
    // for them here.
    using Mirror = std::function<void(QByteArrayView frame)>;

    static constexpr int kSingleColourDelayMs = 20;
    static constexpr int kChunkDelayMs = 8;
    static constexpr int kAmdChunkDelayMs = 13;

    // How a record is turned dark.
    enum class Blank {
        None,       // neither link: nothing is sent
        DarkFrame,  // cable: an all-zero frame
        ClearReport // wireless: the blank report; the page is shown "clear"
    };

    // Wireless chunks are spaced wider on AMD processors (the process-wide flag by default).
    FrameSender();
    explicit FrameSender(bool amdProcessor);

    // Writes `frame` to `record` in its link's format and waits the pace that follows it.
    // A failed write is left to the record's error text.
    void send(HidDeviceRecord* record, Frame& frame) const;
    static Blank blankKind(const HidDeviceRecord* record);
    // The wireless blank report (Blank::ClearReport); no pause follows it.
    void sendClear(HidDeviceRecord* record) const;

    // The keyboard the sink writes to until the next bind(); none sends nothing. The sender
    // keeps its own reference meanwhile.
    void bind(std::shared_ptr<HidDeviceRecord> record) { m_record = std::move(record); }
    const std::shared_ptr<HidDeviceRecord>& boundRecord() const { return m_record; }
    // Where the page's copies go; none drops them.
    void setMirror(Mirror mirror) { m_mirror = std::move(mirror); }

    // The sink, for the bound keyboard.
    void sendFrame(Frame& frame) override;
    void sendBlank() override;
    bool wireless() const override;
    bool amdProcessor() const override { return m_amd; }
    // Slept at once, never owed: the spacing it makes is the effect's own.
    void pauseWithinFrame(int ms) override;

    void setAmdProcessor(bool amd) { m_amd = amd; }
    // Tests take the pauses (after reports and within frames) instead of sleeping; an empty
    // sleeper restores the real sleep.
    void setSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }

    // The draw thread's mode: a pause is not slept when it is taken but owed, and paid just
    // before the next report this sender writes (the next chunk of the same frame too), so
    // the spacing on the wire stays the same.
    // What is still owed after a frame is taken with takeOwedPause(): the draw thread takes
    // no new frame before it has passed, instead of sleeping through it (one wake-up less
    // per frame). With a sleeper set, pauses go to the sleeper as always.
    void setDeferPauses(bool defer);
    // The pause owed since the last report, in ms (0 when none); it is cleared.
    int takeOwedPause();

private:
    void pause(int ms) const;
    // Sleeps what a deferred pause still owes before a report goes out.
    void payOwedPause() const;
    void mirror(const Frame& frame) const;

    std::shared_ptr<HidDeviceRecord> m_record;
    Mirror m_mirror;
    bool m_amd = false;
    bool m_defer = false;
    mutable int m_owedMs = 0;
    Sleeper m_sleeper;
};

} // namespace korvelin
