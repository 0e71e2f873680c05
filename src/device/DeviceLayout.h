#pragma once

#include "device/Frame.h"

#include <QList>
#include <QSettings>
#include <QString>
#include <memory>

// Built-in keyboard layout files: ":/Audion_Configs/<device code>.ini", one per model.
//
// A file lists the effect types a model supports ([DeviceConfig] AudionTyp) and, per effect
// section ([Key_Columns], [Key_Rows], [Blooming_passion], [Dazzling_rock], ...), an
// Index_numble count N and entries RowButton_1..RowButton_N of key offsets: the frame byte of
// a key's red component (8 + 3 x LED number), -1 for a grid place without a key.
//
// Reading rules, shared by every reader here:
//  * List values may be quoted or not; QSettings splits unquoted ones at commas, so a value
//    that comes back as a list is joined again with "," before it is parsed.
//  * Spaces around numbers and around key names are ignored.
//  * A piece that is not a base-10 number (the empty piece after a trailing comma, say)
//    reads 0. A wholly empty text, such as a missing entry, is an empty list.
//  * Entries beyond Index_numble are never read; entries missing below it read as empty.
//    Index_numble itself is clamped to 0..kMaxLayoutEntries so a broken count cannot make a
//    reader loop for ever.
//  * Frame safety: a key writes offset, offset + 1 and offset + 2, and byte 519 marks a
//    single-colour frame. Every offset a reader returns is therefore either kNoKey (-1) or
//    within 0..kMaxKeyOffset (516). A listed offset outside that range keeps its place in
//    the list (the effects index some lists by position) but is returned as kNoKey, counted
//    in `rejected` and written to the log. Negative values all read as kNoKey.
//    Callers can index a frame with any non-negative offset they get without checking.

namespace korvelin {

inline constexpr int kLayoutFrameSize = kFrameSize;
// A place in a key list that holds no key.
inline constexpr qint16 kNoKey = -1;
// Highest offset whose three colour bytes stay inside the frame and off the single-colour
// marker in its last byte.
inline constexpr int kMaxKeyOffset = kLayoutFrameSize - 4;
// Upper bound of an Index_numble count; far beyond any keyboard (the frame has 170 LEDs).
inline constexpr int kMaxLayoutEntries = 256;

// Key offsets of one RowButton entry (or one group of a pattern), in file order.
using LayoutKeyList = QList<qint16>;
// The entries of one section, in RowButton order.
using LayoutGrouping = QList<LayoutKeyList>;

// True for 12 hexadecimal digits (either case; only lower-case files exist).
bool isDeviceCodeText(const QString& code);

// ":/Audion_Configs/<code>.ini", or an empty path when `code` is not 12 hexadecimal
// digits, so that text from the page can never name another resource or file.
QString layoutPath(const QString& deviceCode);

// Whether the model has a built-in layout file.
bool layoutExists(const QString& deviceCode);

// The model's "DeviceConfig/AudionTyp" list in file order; empty when there is no file or
// no such key. A part that is not a number reads 0.
QList<int> supportedEffectTypes(const QString& deviceCode);

// True when a key at `offset` may be written into a lighting frame.
constexpr bool isKeyOffsetInFrame(int offset) {
    return offset >= 0 && offset <= kMaxKeyOffset;
}

// The list without its kNoKey places (the rule most effects read with).
LayoutKeyList keysOnly(const LayoutKeyList& list);

// One list text split at ",": see the rules above. Out-of-frame offsets are added to
// *rejected when given.
LayoutKeyList parseKeyList(const QString& text, int* rejected = nullptr);

// Readers over an open layout file, for code that already holds one (openIniSettings).
// `key` is "Section/Key"; missing keys read as empty text or 0.
QString layoutText(const QSettings& layout, const QString& key);
int layoutInteger(const QSettings& layout, const QString& key);
// "<section>/Index_numble", clamped to 0..kMaxLayoutEntries.
int layoutEntryCount(const QSettings& layout, const QString& section);
// "<section>/RowButton_<i>" as text (i counts from 1).
QString layoutEntryText(const QSettings& layout, const QString& section, int i);
// Entries 1..Index_numble, one key list each.
LayoutGrouping readKeyLists(const QSettings& layout, const QString& section,
                            int* rejected = nullptr);
// Entries 1..Index_numble as patterns: each entry split at "|" into groups, each group a key
// list ([Blooming_passion]).
QList<LayoutGrouping> readKeyPatterns(const QSettings& layout, const QString& section,
                                      int* rejected = nullptr);

// One opened layout file. Short-lived: open it, read what is needed, let it go.
class DeviceLayout {
public:
    // The built-in file of `deviceCode`; isOpen() is false without one.
    explicit DeviceLayout(const QString& deviceCode);
    // Any INI file in the layout format (tests, files under development). Never creates it.
    static DeviceLayout fromPath(const QString& path);

    DeviceLayout(DeviceLayout&&) noexcept;
    DeviceLayout& operator=(DeviceLayout&&) noexcept;
    ~DeviceLayout();

    bool isOpen() const { return m_settings != nullptr; }
    QString path() const { return m_path; }
    // The underlying settings object, or none when not open.
    const QSettings* settings() const { return m_settings.get(); }

    bool contains(const QString& key) const;
    QString text(const QString& key) const;
    int integer(const QString& key) const;
    int entryCount(const QString& section) const;
    // Entry i (from 1) as it stands, whatever Index_numble says.
    QString entryText(const QString& section, int i) const;
    LayoutKeyList keyList(const QString& section, int i) const;
    // Entries 1..Index_numble.
    LayoutGrouping keyLists(const QString& section) const;
    QList<LayoutGrouping> keyPatterns(const QString& section) const;
    QList<int> effectTypes() const;

    // Out-of-frame offsets met by this object's readers so far (each returned as kNoKey).
    int rejectedOffsets() const { return m_rejected; }

private:
    DeviceLayout() = default;
    void open(const QString& path);

    QString m_path;
    std::unique_ptr<QSettings> m_settings;
    mutable int m_rejected = 0;
};

} // namespace korvelin
