/*
 * Walks a HID report descriptor item by item and works out how long its reports are. Global items
 * update a running state, and each input, output or feature item adds its size times count to the
 * totals for its report id. One set of totals covers the whole descriptor, another is restarted
 * for each top-level collection. Cut-off items and unbalanced collections clear the complete flag,
 * but what was counted before them is still returned.
 */
#include "device/hid/ReportDescriptor.h"

#include <QHash>
#include <QStack>
#include <limits>

namespace korvelin {

namespace {

// The values index m_bits and the fields array in lengths(), so the three orders must agree.
enum Kind { Input = 0, Output = 1, Feature = 2 };

struct Globals {
    quint32 usagePage = 0;
    quint32 reportSize = 0;
    quint32 reportCount = 0;
    quint32 reportId = 0;
};

// Bits per (kind, report id), saturating so that a hostile descriptor cannot wrap around.
class ReportBits {
public:
    void add(Kind kind, quint32 reportId, quint64 bits) {
        quint64& total = m_bits[kind][reportId];
        total = qMin<quint64>(total + bits, kCap);
    }
    HidReportLengths lengths() const {
        HidReportLengths out;
        quint32* fields[3] = {&out.input, &out.output, &out.feature};
        for (int kind = 0; kind < 3; ++kind) {
            quint64 largest = 0;
            bool any = false;
            // Each report id is a report of its own, so the largest counts and not the sum. Bits
            // round up to whole bytes: 504 bits under one id and 120 under another give 63 bytes,
            // then 64 with the id byte.
            for (auto it = m_bits[kind].cbegin(); it != m_bits[kind].cend(); ++it) {
                any = true;
                largest = qMax(largest, (it.value() + 7) / 8);
            }
            // Windows counts a report-id byte even when the device uses none.
            *fields[kind] = any ? static_cast<quint32>(qMin<quint64>(largest + 1, kCapBytes)) : 0;
        }
        return out;
    }

private:
    static constexpr quint64 kCap = quint64(1) << 40;
    static constexpr quint64 kCapBytes = std::numeric_limits<quint32>::max();
    QHash<quint32, quint64> m_bits[3];
};

} // namespace

ReportDescriptorInfo parseReportDescriptor(const QByteArray& descriptor) {
    ReportDescriptorInfo info;
    const auto* d = reinterpret_cast<const unsigned char*>(descriptor.constData());
    const int n = descriptor.size();

    Globals globals;
    QStack<Globals> stack;
    quint32 usage = 0; // last local usage (may carry its page in the high half)
    bool usageHasPage = false;
    int depth = 0;
    ReportBits total;
    ReportBits topLevel;
    ReportDescriptorInfo::TopLevelCollection open;

    int i = 0;
    while (i < n) {
        const unsigned char prefix = d[i];
        if (prefix == 0xFE) { // long item: size, tag, data; nothing we count
            if (i + 2 >= n) {
                info.complete = false;
                break;
            }
            const int size = d[i + 1];
            if (i + 3 + size > n) {
                info.complete = false;
                break;
            }
            i += 3 + size;
            continue;
        }
        // The prefix packs size, type and tag. 0x75 splits into size 1, type 1 and tag 7, a report
        // size with one data byte. Size code 3 stands for four bytes.
        int size = prefix & 0x03;
        if (size == 3)
            size = 4;
        const int type = (prefix >> 2) & 0x03;
        const int tag = (prefix >> 4) & 0x0F;
        // Checked before any data byte is read, so a truncated item is not applied in part.
        if (i + 1 + size > n) {
            info.complete = false;
            break;
        }
        quint32 value = 0;
        // Data bytes come lowest first: 0x00 0xFF gives 0xFF00.
        for (int b = 0; b < size; ++b)
            value |= quint32(d[i + 1 + b]) << (8 * b);
        i += 1 + size;

        if (type == 0) { // main
            switch (tag) {
            case 0x8:
            case 0x9:
            case 0xB: {
                const Kind kind = tag == 0x8 ? Input : (tag == 0x9 ? Output : Feature);
                // Widened before multiplying, as two 32-bit values can exceed 32 bits. Padding
                // counts as well, because the item's flags are not looked at.
                const quint64 bits = quint64(globals.reportSize) * globals.reportCount;
                total.add(kind, globals.reportId, bits);
                if (depth > 0)
                    topLevel.add(kind, globals.reportId, bits);
                break;
            }
            case 0xA: // collection
                // Only the outermost collection starts a new entry; nested ones just raise the
                // depth, and their fields count towards it.
                if (depth == 0) {
                    open = {};
                    // A four-byte usage brings its own page: 0x00010006 is page 1, usage 6. A
                    // shorter one takes the current global page.
                    open.usagePage =
                        static_cast<quint16>(usageHasPage ? usage >> 16 : globals.usagePage);
                    open.usage = static_cast<quint16>(usage & 0xFFFF);
                    topLevel = ReportBits();
                }
                ++depth;
                break;
            case 0xC: // end collection
                // A surplus end must not take the depth below zero. This break leaves only the
                // switch, so parsing goes on.
                if (depth == 0) {
                    info.complete = false;
                    break;
                }
                if (--depth == 0) {
                    open.lengths = topLevel.lengths();
                    info.collections.append(open);
                }
                break;
            default:
                break;
            }
            // Local items last until the next main item. Without this reset a field's usage could
            // name a later collection.
            usage = 0;
            usageHasPage = false;
        } else if (type == 1) { // global
            switch (tag) {
            case 0x0:
                globals.usagePage = value;
                break;
            case 0x7:
                globals.reportSize = value;
                break;
            case 0x8:
                globals.reportId = value;
                info.usesReportIds = true;
                break;
            case 0x9:
                globals.reportCount = value;
                break;
            case 0xA:
                if (stack.size() < 64)
                    stack.push(globals);
                break;
            case 0xB:
                if (!stack.isEmpty())
                    globals = stack.pop();
                break;
            default:
                break;
            }
        } else if (type == 2 && tag == 0x0) { // local usage
            usage = value;
            usageHasPage = size == 4;
        }
    }
    // A collection still open here is not in the list, though its fields are in the overall
    // lengths.
    if (depth != 0)
        info.complete = false;
    info.lengths = total.lengths();
    return info;
}

} // namespace korvelin
