#pragma once

#include "device/Frame.h"
#include "device/FrameSink.h"
#include "effects/EffectTypes.h"

#include <QColor>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

class QSettings;

// Base of every music-rhythm lighting effect: turns one analysed audio block into one
// 520-byte frame of key colours and puts it out through the sink it is given, which knows
// the keyboard, its report format, its pacing and the page's copy.
//
// Threads: render() runs on the draw thread (or, for a quick frame, on the capture side's
// thread that asked for it), one frame at a time; loadLayout(), unloadLayout(), setColour()
// and setColorTyp() run on the GUI thread. loadLayout() opens the keyboard model's layout
// file once; each effect reads its own keys in readLayout().
// Whoever draws holds `frameMutex` for the whole of a frame, and reloadLayout() holds it
// around unloadLayout()/loadLayout(), so key lists are never replaced under a frame.
// Effect fields that are only touched by render() and the layout calls need no other guard.
class QAudioEffctBass : public QObject {
    Q_OBJECT
public:
    // One key list: signed 16-bit byte offsets of a key's red byte in the frame.
    using KeyList = QList<qint16>;
    // One layout section: its key lists in RowButton order.
    using KeyGrouping = QList<KeyList>;

    static constexpr int kFrameSize = korvelin::kFrameSize;
    static constexpr int kWheelSize = 128;
    // Highest offset whose three colour bytes stay inside the frame and off its last byte.
    static constexpr int kLastKeyOffset = kFrameSize - 4;
    // Byte that marks a frame in which every key has the colour of LED 0.
    static constexpr int kSingleColourMarker = kFrameSize - 1;
    static constexpr int kTypeNone = korvelin::kEffectNone;
    // Most RowButton entries a section is read with (the layout reader's bound).
    static constexpr int kMaxLayoutEntries = 256;

    explicit QAudioEffctBass(QObject* parent = nullptr);
    ~QAudioEffctBass() override;

    // The frame being drawn, zeroed at construction.
    korvelin::Frame frame{};
    // Key groupings read by loadLayout().
    QList<KeyGrouping> layouts;
    // Type 175: only the top key of each bar.
    bool peakOnly = false;
    // Fixed colour (red, green, blue); written on the GUI thread, read per frame.
    std::atomic<quint8> colour[3] = {255, 0, 0};
    // 1 = colours from the wheel, 0 = the fixed colour.
    std::atomic<quint8> colorTyp{1};
    QList<QColor> wheel;
    bool loaded = false;

    // Held by whoever draws, for a whole frame; see reloadLayout().
    QMutex frameMutex;

    // prepareLayout(), then readLayout() from the layout file of the keyboard model `code`
    // when it has one.
    void loadLayout(const QString& code);
    // The same from an opened layout file.
    void loadLayoutFrom(const QSettings& layout);
    // Drops the key lists.
    virtual void unloadLayout();
    // The type code the page knows this effect by; 180 means no effect.
    virtual int effectType();
    virtual void setColour(QColor value);
    virtual void setColorTyp(quint8 type);
    // Draws one frame and puts it out through `sink`; `level` is ten times the block's mean
    // level, a bandCount of 0 means silence. Only from the draw thread's frame logic, with
    // frameMutex held.
    virtual void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                        float level);
    // The effect sleeps inside some of its frames (its own pacing), so only the draw thread
    // may draw them.
    virtual bool pausesWithinFrames() const { return false; }

    // Keyboard change to the model `code`: unloadLayout() then loadLayout(code), never
    // overlapping a frame. A reload starts the effect's drawing state anew.
    void reloadLayout(const QString& code);
    // How often reloadLayout() ran.
    int layoutReloads() const { return m_layoutReloads.load(); }

    void buildWheel();
    // wheel[i], or black past the end.
    QColor wheelColour(quint8 i) const;
    // Moves the first n entries to the end.
    void rotateWheel(quint8 n);

    // The fixed colour as one value.
    QColor fixedColour() const;
    // Writes a key's three colour bytes; offsets outside the frame are ignored.
    void setKey(int offset, quint8 red, quint8 green, quint8 blue);

    // Layout reading, shared by the effects.
    // The layout file of the keyboard model `code` (":/Audion_Configs/<code>.ini"), or none
    // when no file exists for it (or the code is empty).
    static std::unique_ptr<QSettings> openLayoutFile(const QString& code);
    // One RowButton text (rules in device/DeviceLayout.h): split at ",", each piece a
    // decimal integer, non-numbers 0. Places without a key (negative values, and offsets
    // outside the frame) are dropped, or kept as -1 with `keepNegative`.
    static KeyList parseKeyList(const QString& text, bool keepNegative = false);
    // Entries "<section>/RowButton_1" .. "<section>/RowButton_<Index_numble>", one key list
    // each, read as parseKeyList does.
    static KeyGrouping readKeySection(const QSettings& layout, const QString& section,
                                      bool keepNegative = false);
    // "<section>/Index_numble" as an integer, 0 when absent.
    static int readIndexCount(const QSettings& layout, const QString& section);

protected:
    // What an effect sets up before its keys are read, with or without a layout file.
    virtual void prepareLayout() {}
    // Reads the effect's own key lists from its keyboard's layout file.
    virtual void readLayout(const QSettings& layout);

private:
    std::atomic<int> m_layoutReloads{0};
};

Q_DECLARE_METATYPE(QAudioEffctBass*)
