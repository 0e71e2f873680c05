#pragma once
// Where an effect puts its frames out: the keyboard it draws for, and the page's copy. An
// effect knows only this, never the keyboard's record. Everything here runs on the thread
// that draws the frame.

#include "device/Frame.h"

namespace korvelin {

class FrameSink {
public:
    virtual ~FrameSink() = default;

    // Mirrors `frame` to the page, then writes it to the keyboard in its link's format and
    // keeps the pace after it. The report header goes into bytes 0..7 of `frame`. Without a
    // keyboard nothing is sent or mirrored.
    virtual void sendFrame(Frame& frame) = 0;
    // Turns the keyboard dark: an all-zero frame on a cable, the blank report on a wireless
    // link (the page is shown "clear"). Nothing for a keyboard of neither shape.
    virtual void sendBlank() = 0;
    // The keyboard is on a wireless link, where effects draw differently.
    virtual bool wireless() const = 0;
    // Wireless reports are spaced wider on AMD processors, where some effects skip frames.
    virtual bool amdProcessor() const = 0;
    // A pause the effect makes inside its own frame (its frame pacing), slept right here.
    virtual void pauseWithinFrame(int ms) = 0;

protected:
    FrameSink() = default;
    FrameSink(const FrameSink&) = default;
    FrameSink& operator=(const FrameSink&) = default;
};

} // namespace korvelin
