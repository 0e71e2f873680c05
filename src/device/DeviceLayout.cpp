/*
 * Turns the text of layout INI files into key offsets that fit the lighting frame. layoutText
 * evens out what QSettings returns, parseKeyList splits it and keyFromNumber bounds each number;
 * the section readers build on these. The free functions work on a settings object the caller
 * holds, while DeviceLayout opens one and passes them its own running total of rejected offsets.
 * When opening fails there is no settings object, and its readers return empty results or 0.
 */
#include "device/DeviceLayout.h"

#include "core/Log.h"
#include "core/Settings.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <limits>

namespace korvelin {

namespace {

// Parses one trimmed piece; false when it is not a base-10 integer.
bool parseNumber(const QString& piece, qint64* value) {
    // *value is written either way: a failed conversion stores 0.
    bool ok = false;
    *value = piece.trimmed().toLongLong(&ok, 10);
    return ok;
}

// 516 is kept, since its colours fill bytes 516 to 518; 517 would reach the marker in byte 519, so
// it becomes kNoKey and is counted. Negative numbers mark a place without a key, so they are not
// counted as rejected.
qint16 keyFromNumber(qint64 value, int* rejected) {
    if (value < 0)
        return kNoKey;
    if (value > kMaxKeyOffset) {
        if (rejected)
            ++*rejected;
        return kNoKey;
    }
    // The value is within 0..kMaxKeyOffset here, so the cast to 16 bits loses nothing.
    return static_cast<qint16>(value);
}

QString entryKey(const QString& section, int i) {
    return QStringLiteral("%1/RowButton_%2").arg(section).arg(i);
}

void logRejected(const QSettings& layout, const QString& key, int count) {
    writeLog(QStringLiteral("Layout %1 %2: %3 key offset(s) outside the %4-byte frame ignored")
                 .arg(layout.fileName(), key)
                 .arg(count)
                 .arg(kLayoutFrameSize));
}

// Reads entry i of a section as a key list, logging offsets that do not fit the frame.
LayoutKeyList readEntry(const QSettings& layout, const QString& section, int i, int* rejected) {
    // Counted per entry first, so the log line gives this entry's number and not the caller's
    // running total.
    int bad = 0;
    LayoutKeyList keys = parseKeyList(layoutEntryText(layout, section, i), &bad);
    if (bad > 0) {
        logRejected(layout, entryKey(section, i), bad);
        if (rejected)
            *rejected += bad;
    }
    return keys;
}

} // namespace

bool isDeviceCodeText(const QString& code) {
    if (code.size() != 12)
        return false;
    // Compared with ASCII ranges because QChar's own digit test also accepts digits of other
    // scripts.
    for (const QChar c : code) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex)
            return false;
    }
    return true;
}

QString layoutPath(const QString& deviceCode) {
    if (!isDeviceCodeText(deviceCode))
        return {};
    return QStringLiteral(":/Audion_Configs/%1.ini").arg(deviceCode);
}

bool layoutExists(const QString& deviceCode) {
    const QString path = layoutPath(deviceCode);
    return !path.isEmpty() && QFile::exists(path);
}

QList<int> supportedEffectTypes(const QString& deviceCode) {
    return DeviceLayout(deviceCode).effectTypes();
}

// Later keys move forward: 8, -1, 14 becomes 8, 14. Use the unfiltered list where the position of
// a key matters.
LayoutKeyList keysOnly(const LayoutKeyList& list) {
    LayoutKeyList keys;
    keys.reserve(list.size());
    for (const qint16 key : list) {
        if (key != kNoKey)
            keys.append(key);
    }
    return keys;
}

// For example "8,-1,600," gives 8, kNoKey, kNoKey, 0 and adds one to *rejected: 600 is too high,
// -1 is not counted, and the empty last piece reads 0.
LayoutKeyList parseKeyList(const QString& text, int* rejected) {
    LayoutKeyList keys;
    // Tested before the split, which would return one empty piece and so a list holding a single
    // 0.
    if (text.trimmed().isEmpty())
        return keys;
    const QStringList pieces = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    keys.reserve(pieces.size());
    for (const QString& piece : pieces) {
        qint64 value = 0;
        if (!parseNumber(piece, &value))
            value = 0; // e.g. the empty piece after a trailing comma
        keys.append(keyFromNumber(value, rejected));
    }
    return keys;
}

QString layoutText(const QSettings& layout, const QString& key) {
    const QVariant raw = layout.value(key);
    // An unquoted value with commas comes back split; join it so one rule applies.
    if (raw.typeId() == QMetaType::QStringList)
        return raw.toStringList().join(QLatin1Char(','));
    return raw.toString();
}

int layoutInteger(const QSettings& layout, const QString& key) {
    qint64 value = 0;
    if (!parseNumber(layoutText(layout, key), &value))
        return 0;
    // Numbers beyond the int range stop at its limits instead of wrapping: 3000000000 gives
    // 2147483647.
    return static_cast<int>(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

int layoutEntryCount(const QSettings& layout, const QString& section) {
    const QString key = section + QStringLiteral("/Index_numble");
    const int count = layoutInteger(layout, key);
    if (count > kMaxLayoutEntries) {
        writeLog(QStringLiteral("Layout %1 %2: %3 entries, reading the first %4")
                     .arg(layout.fileName(), key)
                     .arg(count)
                     .arg(kMaxLayoutEntries));
        return kMaxLayoutEntries;
    }
    // A negative count such as -5 becomes 0, so callers can pass the result to reserve() and loop
    // up to it.
    return qMax(count, 0);
}

QString layoutEntryText(const QSettings& layout, const QString& section, int i) {
    return layoutText(layout, entryKey(section, i));
}

LayoutGrouping readKeyLists(const QSettings& layout, const QString& section, int* rejected) {
    LayoutGrouping lists;
    const int count = layoutEntryCount(layout, section);
    lists.reserve(count);
    // Entries count from 1 and the result from 0, so RowButton_1 is at index 0. A missing entry
    // still adds an empty list, which keeps the later ones in place.
    for (int i = 1; i <= count; ++i)
        lists.append(readEntry(layout, section, i, rejected));
    return lists;
}

// An entry "8,11|14" becomes the groups 8, 11 and 14. In "8||14" the empty middle part is kept as
// an empty group, so group positions hold.
QList<LayoutGrouping> readKeyPatterns(const QSettings& layout, const QString& section,
                                      int* rejected) {
    QList<LayoutGrouping> patterns;
    const int count = layoutEntryCount(layout, section);
    patterns.reserve(count);
    for (int i = 1; i <= count; ++i) {
        const QString text = layoutEntryText(layout, section, i);
        LayoutGrouping groups;
        // Shared by all groups of the entry, so one log line covers them together.
        int bad = 0;
        if (!text.trimmed().isEmpty()) {
            const QStringList parts = text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
            for (const QString& group : parts)
                groups.append(parseKeyList(group, &bad));
        }
        if (bad > 0) {
            logRejected(layout, entryKey(section, i), bad);
            if (rejected)
                *rejected += bad;
        }
        // Added even when the entry is blank, so the pattern at index i - 1 belongs to
        // RowButton_i.
        patterns.append(groups);
    }
    return patterns;
}

DeviceLayout::DeviceLayout(const QString& deviceCode) {
    open(layoutPath(deviceCode));
}

DeviceLayout DeviceLayout::fromPath(const QString& path) {
    DeviceLayout layout;
    layout.open(path);
    return layout;
}

// A move takes the settings object along, so the source is no longer open; the rejected count is
// copied.
DeviceLayout::DeviceLayout(DeviceLayout&&) noexcept = default;
DeviceLayout& DeviceLayout::operator=(DeviceLayout&&) noexcept = default;
DeviceLayout::~DeviceLayout() = default;

void DeviceLayout::open(const QString& path) {
    m_path = path;
    // openIniSettings creates missing files; a layout is only ever read.
    if (path.isEmpty() || !QFile::exists(path))
        return;
    m_settings = openIniSettings(path);
    // Dropping the object here makes isOpen() the single test for a usable layout. path() still
    // returns the requested path after a failure.
    if (m_settings && m_settings->status() != QSettings::NoError) {
        writeLog(QStringLiteral("Layout %1 cannot be read as an INI file").arg(path));
        m_settings.reset();
    }
}

bool DeviceLayout::contains(const QString& key) const {
    return m_settings && m_settings->contains(key);
}

QString DeviceLayout::text(const QString& key) const {
    return m_settings ? layoutText(*m_settings, key) : QString();
}

int DeviceLayout::integer(const QString& key) const {
    return m_settings ? layoutInteger(*m_settings, key) : 0;
}

int DeviceLayout::entryCount(const QString& section) const {
    return m_settings ? layoutEntryCount(*m_settings, section) : 0;
}

QString DeviceLayout::entryText(const QString& section, int i) const {
    return m_settings ? layoutEntryText(*m_settings, section, i) : QString();
}

// Index_numble is not consulted, so i may lie beyond it. Reading the same entry twice adds its
// rejected offsets twice.
LayoutKeyList DeviceLayout::keyList(const QString& section, int i) const {
    return m_settings ? readEntry(*m_settings, section, i, &m_rejected) : LayoutKeyList();
}

LayoutGrouping DeviceLayout::keyLists(const QString& section) const {
    return m_settings ? readKeyLists(*m_settings, section, &m_rejected) : LayoutGrouping();
}

QList<LayoutGrouping> DeviceLayout::keyPatterns(const QString& section) const {
    return m_settings ? readKeyPatterns(*m_settings, section, &m_rejected)
                      : QList<LayoutGrouping>();
}

QList<int> DeviceLayout::effectTypes() const {
    QList<int> types;
    const QString key = QStringLiteral("DeviceConfig/AudionTyp");
    if (!contains(key))
        return types;
    const QString list = text(key);
    // Without this test, blank text would split into one part and be reported as effect type 0.
    if (list.trimmed().isEmpty())
        return types;
    for (const QString& part : list.split(QLatin1Char('|'), Qt::KeepEmptyParts)) {
        bool ok = false;
        const int value = part.trimmed().toInt(&ok, 10);
        types.append(ok ? value : 0);
    }
    return types;
}

} // namespace korvelin
