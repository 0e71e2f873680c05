/*
 * Turns doubles into bytes and counts without undefined casts, and layout entries into text.
 */
#include "effects/EffectMath.h"

#include <QSettings>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace korvelin::effects {

quint8 lowByte(double value) {
    const double whole = std::trunc(value);
    // Checked before the cast, which is undefined outside the qint64 range; 300.7 passes and gives
    // 44.
    if (!std::isfinite(whole) || std::fabs(whole) >= 4.0e18)
        return 0;
    return quint8(static_cast<quint64>(static_cast<qint64>(whole)) & 0xFFu);
}

int truncatedCount(double value) {
    const double whole = std::trunc(value);
    if (std::isnan(whole))
        return 0;
    // Infinities end at the limits too, so the cast stays defined.
    return int(std::clamp(whole, -1.0e6, 1.0e6));
}

QString listText(const QSettings& layout, const QString& key) {
    const QVariant raw = layout.value(key);
    if (raw.typeId() == QMetaType::QStringList)
        return raw.toStringList().join(QLatin1Char(','));
    return raw.toString();
}

} // namespace korvelin::effects
