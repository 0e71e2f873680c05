/*
 * Drops pauses of zero or less, since a negative one would become a huge unsigned sleep.
 */
#include "effects/EffectPacing.h"

#include <QThread>

void EffectPacing::pause(int ms) const {
    if (ms <= 0)
        return;
    if (m_sleeper) {
        m_sleeper(ms);
        return;
    }
    QThread::msleep(static_cast<unsigned long>(ms));
}
