#include "effects/EffectHost.h"

#include "core/Settings.h"
#include "effects/EffectFactory.h"
#include "effects/QAudioEffctBass.h"
#include "effects/QAudionDrawThread.h"

#include <QColor>
#include <utility>

namespace korvelin {

bool parseColourText(const QString& text, quint8* red, quint8* green, quint8* blue) {
    if (!text.contains(QLatin1Char('#')))
        return false;
    QString digits = text;
    digits.remove(QLatin1Char('#'));
    const auto component = [&digits](int at) {
        bool ok = false;
        const int value = digits.mid(at, 2).toInt(&ok, 16);
        return quint8(ok ? value : 0);
    };
    *red = component(0);
    *green = component(2);
    *blue = component(4);
    return true;
}

EffectHost::EffectHost(QAudionDrawThread& drawThread, EffectChoiceSettings choices,
                       EffectContext context, QObject* parent)
    : QObject(parent), m_choices(choices), m_drawThread(drawThread), m_context(context),
      m_currentType(quint16(kEffectNone)) {
    // The page's copies go to the mirror, still on the thread that draws.
    m_drawThread.setPageMirror(
        [mirror = &m_pageMirror](QByteArrayView frame) { mirror->mirrorFrame(frame); });
}

EffectHost::~EffectHost() {
    m_drawThread.setPageMirror({});
    {
        std::lock_guard lock(m_currentMutex);
        m_current.reset();
    }
    // A frame still drawn holds the last reference; its copy must not reach a mirror that is
    // gone.
    m_drawThread.waitUntilIdle(10000);
}

EffectHost::EffectPtr EffectHost::currentEffect() const {
    std::lock_guard lock(m_currentMutex);
    return m_current;
}

bool EffectHost::selectEffect(int type) {
    m_choices.storeDefaultEffect(type);
    EffectPtr effect(createEffect(type, m_context).release());
    m_currentType.store(quint16(type));
    EffectPtr previous;
    {
        std::lock_guard lock(m_currentMutex);
        previous = std::exchange(m_current, effect);
    }
    // `previous` goes here unless a frame still draws it; then it goes with that frame.
    return effect != nullptr;
}

void EffectHost::setLayoutCode(const QString& code) {
    // A reload starts the effect's drawing state anew: only for another model's layout.
    if (code == m_context.layoutCode)
        return;
    m_context.layoutCode = code;
    if (const EffectPtr effect = currentEffect())
        effect->reloadLayout(code);
}

bool EffectHost::applyColour(const QString& text) {
    const EffectPtr effect = currentEffect();
    if (!effect)
        return false;
    quint8 red = 0, green = 0, blue = 0;
    if (parseColourText(text, &red, &green, &blue)) {
        effect->setColour(QColor(red, green, blue, 255));
        effect->setColorTyp(0);
    } else {
        effect->setColorTyp(1);
    }
    return true;
}

bool EffectHost::requestFrame(const AnalysisSnapshot& snapshot, QAudionDrawThread::DrawOn where) {
    return m_drawThread.drawCurrent(currentEffect(), snapshot, where);
}

bool EffectHost::waitUntilIdle(int timeoutMs) {
    return m_drawThread.waitUntilIdle(timeoutMs);
}

} // namespace korvelin
