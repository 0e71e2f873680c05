#include "effects/EffectHost.h"

#include "core/Settings.h"
#include "effects/EffectFactory.h"
#include "effects/QAudioEffctBass.h"
#include "effects/QAudionDrawThread.h"

#include <QColor>
#include <QMetaMethod>
#include <chrono>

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

} // namespace korvelin

EffectHost::EffectHost(QAudionDrawThread* drawThread, QObject* parent)
    : QObject(parent), m_drawThread(drawThread), m_currentType(quint16(korvelin::kEffectNone)) {
    // Frames cross from the draw thread as raw buffers; the receiver owns them.
    qRegisterMetaType<uchar*>("uchar*");
    qRegisterMetaType<uchar>("uchar");
}

EffectHost::~EffectHost() {
    QAudioEffctBass* last = m_current.exchange(nullptr);
    if (last)
        m_retired.append(last);
    if (QAudionDrawThread* thread = existingDrawThread())
        thread->waitUntilIdle(10000);
    qDeleteAll(m_retired);
    m_retired.clear();
}

EffectHost* EffectHost::instance() {
    static EffectHost* const host = new EffectHost(); // lives until the process ends
    return host;
}

QAudionDrawThread* EffectHost::drawThread() const {
    return m_drawThread ? m_drawThread : QAudionDrawThread::instance();
}

QAudionDrawThread* EffectHost::existingDrawThread() const {
    return m_drawThread ? m_drawThread : QAudionDrawThread::existingInstance();
}

bool EffectHost::selectEffect(int type) {
    korvelin::storeSetting(QStringLiteral("AudioParam/DefaultAudio"), type);
    QAudioEffctBass* effect = korvelin::createEffect(type).release(); // owned as current or retired
    if (effect) {
        // Both mirror overloads leave through the host, still on the thread that draws.
        connect(
            effect, qOverload<uchar*, int>(&QAudioEffctBass::upData_to_Web), this,
            [this](uchar* data, int size) { forwardFrame(data, size); }, Qt::DirectConnection);
        connect(effect, qOverload<uchar, uchar, uchar>(&QAudioEffctBass::upData_to_Web), this,
                qOverload<uchar, uchar, uchar>(&EffectHost::upData_to_Web), Qt::DirectConnection);
    }
    m_currentType.store(quint16(type));
    if (QAudioEffctBass* previous = m_current.exchange(effect))
        m_retired.append(previous);
    // Replaced effects go once no frame can use them; the others wait for the next choice.
    QAudionDrawThread::releaseRetired(m_retired, existingDrawThread());
    return effect != nullptr;
}

void EffectHost::forwardFrame(uchar* data, int size) {
    // Without a receiver nobody would free the copy.
    static const QMetaMethod signal =
        QMetaMethod::fromSignal(qOverload<uchar*, int>(&EffectHost::upData_to_Web));
    // The page takes a frame at most every 31 ms; one that would arrive sooner is dropped
    // here instead of waking the GUI thread only to be dropped there.
    const auto now = std::chrono::steady_clock::now();
    if (!isSignalConnected(signal) ||
        now - m_lastForward < std::chrono::milliseconds(kPageFrameGapMs)) {
        delete[] data;
        return;
    }
    m_lastForward = now;
    emit upData_to_Web(data, size);
}

bool EffectHost::applyColour(const QString& text) {
    QAudioEffctBass* effect = currentEffect();
    if (!effect)
        return false;
    quint8 red = 0, green = 0, blue = 0;
    if (korvelin::parseColourText(text, &red, &green, &blue)) {
        effect->setColour(QColor(red, green, blue, 255));
        effect->setColorTyp(0);
    } else {
        effect->setColorTyp(1);
    }
    return true;
}

bool EffectHost::requestFrame(const AnalysisSnapshot& snapshot, QAudionDrawThread::DrawOn where) {
    return drawThread()->drawCurrent(m_current, snapshot, where);
}
