#pragma once
// Chooses, holds and retires the current effect: the one place that knows which effect
// runs. The capture side's frame requests come in here with their snapshot and go to the
// draw thread; the frames the effects mirror leave through upData_to_Web, which whoever
// owns both this host and the page connects once.
//
// Threads: everything on the GUI thread except requestFrame() (capture side) and the frame
// signal (whichever thread draws the frame: the draw thread, or the capture side's own).

#include "audio/AnalysisSnapshot.h"

#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>

#include "effects/QAudionDrawThread.h"

class QAudioEffctBass;

class EffectHost : public QObject {
    Q_OBJECT
public:
    // Frames are drawn by `drawThread`, or by the process-wide draw thread when none is given.
    explicit EffectHost(QAudionDrawThread* drawThread = nullptr, QObject* parent = nullptr);
    // Waits for the frame in progress, then frees every effect.
    ~EffectHost() override;

    // The process-wide host, made on first call (on the GUI thread) and never destroyed.
    static EffectHost* instance();

    // Stores the type as "AudioParam/DefaultAudio" and makes its effect current (none for
    // 180 and codes without an effect); the previous one is retired. True when an effect
    // is current now.
    bool selectEffect(int type);
    // "#rrggbb" gives the effect that fixed colour and the fixed-colour mode; any other text the
    // multicolour mode. False without a current effect.
    bool applyColour(const QString& text);

    QAudioEffctBass* currentEffect() const { return m_current.load(); }
    quint16 currentEffectType() const { return m_currentType.load(); }
    // Replaced effects the draw thread may still hold; freed by a later selectEffect once it
    // cannot (so at most one or two wait here).
    QList<QAudioEffctBass*>& retiredEffects() { return m_retired; }

    // Capture side: one frame of the current effect from `snapshot`; dropped (false) while
    // a frame is in progress or without an effect. `where` says who may draw it.
    bool requestFrame(const AnalysisSnapshot& snapshot,
                      QAudionDrawThread::DrawOn where = QAudionDrawThread::DrawOn::DrawThread);

Q_SIGNALS:
    // A newly allocated copy of a frame; the receiver owns and frees it (delete[]).
    void upData_to_Web(uchar* data, int size);
    void upData_to_Web(uchar R, uchar G, uchar B);

private:
    // The draw thread, made on first use; existingDrawThread() does not make it.
    QAudionDrawThread* drawThread() const;
    QAudionDrawThread* existingDrawThread() const;
    void forwardFrame(uchar* data, int size);

    // Least spacing of the frames mirrored to the page (the server sends none closer).
    static constexpr int kPageFrameGapMs = 31;

    QAudionDrawThread* m_drawThread = nullptr;
    std::chrono::steady_clock::time_point m_lastForward{}; // draw thread only
    std::atomic<QAudioEffctBass*> m_current{nullptr};
    std::atomic<quint16> m_currentType;
    QList<QAudioEffctBass*> m_retired;
};

namespace korvelin {

// "#rrggbb" (every "#" removed, then two hexadecimal digits per colour, unreadable digits 0)
// as a colour; none for a text without "#".
bool parseColourText(const QString& text, quint8* red, quint8* green, quint8* blue);

} // namespace korvelin
