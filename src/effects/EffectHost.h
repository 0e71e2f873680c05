#pragma once
// Chooses and holds the current effect: the one place that knows which effect runs. The
// capture side's frame requests come in here with their snapshot and go to the draw thread;
// the page's copies of the frames go from the draw thread's sink straight to the host's
// page mirror, which whoever owns both this host and the page connects once. One host per
// draw thread.
//
// Threads: everything on the GUI thread except requestFrame() (capture side) and the page
// mirror (whichever thread draws the frame). The current effect is shared: a frame in
// progress keeps its own reference, so a replaced effect goes with the last frame that
// uses it.

#include "audio/AnalysisSnapshot.h"
#include "core/Settings.h"
#include "effects/EffectFactory.h"
#include "effects/PageMirror.h"
#include "effects/QAudionDrawThread.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

class QAudioEffctBass;

namespace korvelin {

class EffectHost : public QObject {
    Q_OBJECT
public:
    using EffectPtr = QAudionDrawThread::EffectPtr;

    // Frames are drawn by `drawThread`, which must outlive the host and mirrors its frames to
    // the host's page mirror; effects are made with `context`. The chosen type is kept in
    // `choices`.
    EffectHost(QAudionDrawThread& drawThread, EffectChoiceSettings choices,
               EffectContext context = {}, QObject* parent = nullptr);
    // Waits for the frame in progress, then lets go of the effect.
    ~EffectHost() override;

    // Stores the type as "AudioParam/DefaultAudio" and makes its effect current (none for
    // 180 and codes without an effect). True when an effect is current now.
    bool selectEffect(int type);
    // "#rrggbb" gives the effect that fixed colour and the fixed-colour mode; any other text the
    // multicolour mode. False without a current effect.
    bool applyColour(const QString& text);

    // The keyboard in use is of the model `code`: later effects read its layout, and the
    // current one reloads it between two frames when it is another model's than before.
    void setLayoutCode(const QString& code);
    QString layoutCode() const { return m_context.layoutCode; }

    EffectPtr currentEffect() const;
    QAudionDrawThread& drawThread() const { return m_drawThread; }
    quint16 currentEffectType() const { return m_currentType.load(); }

    // Capture side: one frame of the current effect from `snapshot`; dropped (false) while
    // a frame is in progress or without an effect. `where` says who may draw it.
    bool requestFrame(const AnalysisSnapshot& snapshot,
                      QAudionDrawThread::DrawOn where = QAudionDrawThread::DrawOn::DrawThread);
    // Before a keyboard switch or drop: waits until the frame in progress and its pause are
    // done, at most `timeoutMs`. True when idle.
    bool waitUntilIdle(int timeoutMs = 10000);

    // Where the page's copies of this host's frames leave.
    PageMirror& pageMirror() { return m_pageMirror; }

private:
    EffectChoiceSettings m_choices;
    QAudionDrawThread& m_drawThread;
    EffectContext m_context;
    mutable std::mutex m_currentMutex;
    EffectPtr m_current; // guarded by m_currentMutex
    std::atomic<quint16> m_currentType;
    PageMirror m_pageMirror;
};

// "#rrggbb" (every "#" removed, then two hexadecimal digits per colour, unreadable digits 0)
// as a colour; none for a text without "#".
bool parseColourText(const QString& text, quint8* red, quint8* green, quint8* blue);

} // namespace korvelin
