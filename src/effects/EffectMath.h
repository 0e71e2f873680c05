#pragma once
// Small helpers the effects share for their 8-bit arithmetic and layout reading.

#include <QString>
#include <QtGlobal>

class QSettings;

namespace korvelin::effects {

// The low 8 bits of trunc(value), as a value stored into an 8-bit field keeps them
// (-1 gives 255). NaN, infinities and values beyond 4e18 give 0.
quint8 lowByte(double value);

// trunc(value) as an int, 0 for NaN and clamped to a range no loop or index overflows.
int truncatedCount(double value);

// A list entry as text: a quoted list comes back whole, an unquoted one split at "," and is
// joined again, so the same splitting rule applies either way.
QString listText(const QSettings& layout, const QString& key);

} // namespace korvelin::effects
