// The bytes of every report Korvelin builds, and the reply readers.

#include "device/ReportPackets.h"

#include <QTest>

using namespace korvelin;

namespace {

// Builds a zeroed frame in which LED k has its red, green and blue bytes at 8 + 3k onwards; LED 3
// takes bytes 17 to 19. The first 8 bytes stay zero for the header. The index is not range-checked
// here, so k must fit within kFrameSize.
QByteArray frameWith(const QList<std::pair<int, quint32>>& leds) { // (LED, 0xRRGGBB)
    QByteArray frame(kFrameSize, '\0');
    for (const auto& [k, rgb] : leds) {
        frame[8 + 3 * k] = char(rgb >> 16);
        frame[9 + 3 * k] = char(rgb >> 8);
        frame[10 + 3 * k] = char(rgb);
    }
    return frame;
}
// Borrows the array's buffer: the pointer holds only while the array lives unmodified. Passing a
// temporary works within a single call expression, since the temporary lasts until that expression
// ends.
const unsigned char* u(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}

} // namespace

class TestReportPackets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // checksum20 is the low byte of the sum of bytes 0 to 18. checksum64 is 0xFF minus the sum of
    // bytes 0 to 62, which is why an all-zero report gives 0 for one and 0xFF for the other.
    void checksums() {
        QByteArray r(64, '\0');
        QCOMPARE(checksum20(u(r)), quint8(0));
        QCOMPARE(checksum64(u(r)), quint8(0xFF));
        r.fill(char(0xFF));
        QCOMPARE(checksum20(u(r)), quint8((19 * 255) & 0xFF));        // 0xED
        QCOMPARE(checksum64(u(r)), quint8((0xFF - 63 * 255) & 0xFF)); // 0x3E
        // The checksum bytes themselves are not summed.
        r[63] = 0x55;
        QCOMPARE(checksum64(u(r)), quint8(0x3E));
        // Byte 19 is changed last because it lies inside the range checksum64 sums; changed
        // earlier, it would alter the 0x3E expected above.
        r[19] = 0x55;
        QCOMPARE(checksum20(u(r)), quint8(0xED));
    }

    void queries() {
        // The last byte is the 20-byte checksum: 0x13 + 0x05 + 0x01 = 0x19.
        QCOMPARE(buildWirelessCodeQuery(),
                 QByteArray::fromHex("1305010000000000000000000000000000000019"));

        const QByteArray feature = buildFeatureCodeQuery(6);
        QCOMPARE(feature.size(), 520);
        QCOMPARE(feature.left(8), QByteArray::fromHex("0682010001000600"));
        // Everything after the seven command bytes is zero up to the last of the 520, so the
        // feature query carries no checksum, unlike the 64-byte one.
        QCOMPARE(feature.mid(7), QByteArray(513, '\0'));

        const QByteArray code9 = buildLongCodeQuery(9);
        QCOMPARE(code9.size(), 64);
        QCOMPARE(code9.left(7), QByteArray::fromHex("09820100010006"));
        // The seven leading bytes add up to 0x93, and 0xFF - 0x93 = 0x6C. With report id 6 the sum
        // drops by 3 and the checksum rises to 0x6F.
        QCOMPARE(quint8(code9[63]), quint8(0x6C));
        QCOMPARE(code9.mid(7, 56), QByteArray(56, '\0'));
        QCOMPARE(quint8(buildLongCodeQuery(6)[63]), quint8(0x6F));
        // A longer input report keeps the checksum at byte 63 and zeros after it.
        const QByteArray code9Long = buildLongCodeQuery(9, 65);
        QCOMPARE(code9Long.size(), 65);
        QCOMPARE(code9Long.left(64), code9);
        QCOMPARE(code9Long[64], '\0');
        // Shorter requests are never built short.
        QCOMPARE(buildLongCodeQuery(9, 10).size(), 64);

        const QByteArray mode = buildAudioModeQuery();
        QCOMPARE(mode.left(7), QByteArray::fromHex("09820900010113"));
        QCOMPARE(quint8(mode[63]),
                 quint8((0xFF - (0x09 + 0x82 + 0x09 + 0x01 + 0x01 + 0x13)) & 0xFF));
        QCOMPARE(mode.mid(7, 56), QByteArray(56, '\0'));
    }

    // The header is written in place over the first 8 bytes, with the id argument in byte 0. LED
    // 0's colour right behind it must survive.
    void frameHeader() {
        QByteArray frame = frameWith({{0, 0x112233}});
        writeFrameHeader(reinterpret_cast<unsigned char*>(frame.data()), 9);
        QCOMPARE(frame.left(11), QByteArray::fromHex("0908000001007a01112233"));
    }

    // The single-colour report takes its colour from LED 0; LED 1 differs here to show that it has
    // no influence. The sum of the first 19 bytes is 0x2AE, of which 0xAE is kept.
    void singleColourAndBlank() {
        const QByteArray frame = frameWith({{0, 0x10E0FF}, {1, 0x010101}});
        QCOMPARE(buildSingleColourReport(u(frame)), QByteArray::fromHex("138801002310e0ff"
                                                                        "0000000000000000000000"
                                                                        "ae"));
        QCOMPARE(buildWirelessBlankReport(0),
                 QByteArray::fromHex("00880100230000000000000000000000000000ac"));
        // The argument becomes byte 0 and enters the checksum: 0xAC + 0x13 = 0xBF.
        QCOMPARE(quint8(buildWirelessBlankReport(0x13)[19]), quint8(0xBF));
    }

    // LEDs 0..4 red and LED 10 green: one chunk of 14 bytes.
    void twoColourGroups() {
        const QByteArray frame = frameWith({{0, 0xFF0000},
                                            {1, 0xFF0000},
                                            {2, 0xFF0000},
                                            {3, 0xFF0000},
                                            {4, 0xFF0000},
                                            {10, 0x00FF00}});
        // Each group is a colour, a count and that many LED indices, so 3 + 1 + 5 and 3 + 1 + 1
        // bytes make 14. Black LEDs 5 to 9 get no group.
        const QByteArray payload = buildColourGroupPayload(u(frame));
        QCOMPARE(payload, QByteArray::fromHex("ff0000"
                                              "05"
                                              "0001020304"
                                              "00ff00"
                                              "01"
                                              "0a"));
        const QList<QByteArray> reports = buildColourGroupReports(payload);
        QCOMPARE(reports.size(), 1);
        const QByteArray& r = reports[0];
        QCOMPARE(r.size(), 20);
        // Bytes 2 and 3 are the number of chunks and the chunk's index. Byte 4 is 0x10 plus the
        // payload bytes used: 0x10 + 14 = 0x1E.
        QCOMPARE(r.left(5), QByteArray::fromHex("138801001e"));
        QCOMPARE(r.mid(5, 14), payload);
        QCOMPARE(quint8(r[19]), checksum20(u(r)));
    }

    // LEDs 3 and 7 of one colour: one chunk of 6 bytes.
    void oneColourTwoLeds() {
        const QByteArray frame = frameWith({{3, 0x0A0B0C}, {7, 0x0A0B0C}});
        const QList<QByteArray> reports =
            buildColourGroupReports(buildColourGroupPayload(u(frame)));
        QCOMPARE(reports.size(), 1);
        // Six payload bytes give 0x16 in byte 4. The rest of the payload area is zero-filled, so
        // the report keeps its 20 bytes and its checksum at byte 19.
        QCOMPARE(reports[0], QByteArray::fromHex("1388010016"
                                                 "0a0b0c020307"
                                                 "0000000000000000"
                                                 "df"));
    }

    // 129 LEDs of 129 colours: 645 bytes, 47 chunks, the last of one byte.
    void everyLedItsOwnColour() {
        QList<std::pair<int, quint32>> leds;
        for (int k = 0; k < 129; ++k)
            leds.append({k, quint32(0x010000 * (k + 1) + 0x000100 * (k % 7) + 3)});
        // LEDs past 128 never reach a wireless receiver.
        leds.append({129, 0xFFFFFF});
        leds.append({169, 0xFFFFFF});
        const QByteArray payload = buildColourGroupPayload(u(frameWith(leds)));
        // 129 * 5 = 645. Had the two white LEDs been included, their shared group would add 3 + 1
        // + 2 = 6 bytes.
        QCOMPARE(payload.size(), 645);
        const QList<QByteArray> reports = buildColourGroupReports(payload);
        QCOMPARE(reports.size(), 47);
        for (int i = 0; i < 47; ++i) {
            QCOMPARE(quint8(reports[i][2]), quint8(47));
            QCOMPARE(quint8(reports[i][3]), quint8(i));
            // 46 full chunks of 14 carry 644 bytes, leaving one for the last: 0x10 + 1 = 0x11.
            // Groups are cut wherever a chunk ends.
            QCOMPARE(quint8(reports[i][4]), quint8(i < 46 ? 0x1E : 0x11));
            QCOMPARE(quint8(reports[i][19]), checksum20(u(reports[i])));
        }
        // The one remaining byte sits at index 5, so bytes 6 to 18 must be zero and not leftovers
        // of the chunk before.
        QCOMPARE(reports[46].mid(6, 13), QByteArray(13, '\0'));
    }

    void blackFrameSendsNothing() {
        const QByteArray frame(kFrameSize, '\0');
        QVERIFY(buildColourGroupPayload(u(frame)).isEmpty());
        // An empty payload gives an empty list, not a single zero-filled report.
        QVERIFY(buildColourGroupReports(QByteArray()).isEmpty());
    }

    void replies() {
        // The second argument is the offset of the code: six bytes from index 5, written as
        // lowercase hex. Fewer than six bytes from there give an empty string, while an all-zero
        // code is still formatted.
        QCOMPARE(formatDeviceCode(QByteArray::fromHex("00000000000300000000a4"), 5),
                 QStringLiteral("0300000000a4"));
        QCOMPARE(formatDeviceCode(QByteArray::fromHex("0A00000000"), 0), QString()); // too short
        QCOMPARE(formatDeviceCode(QByteArray(20, '\0'), 5), QStringLiteral("000000000000"));
        QVERIFY(isWirelessCodeReply(QByteArray::fromHex("1305"), 2));
        // The same bytes are refused when the second argument is 0, so matching content alone is
        // not enough.
        QVERIFY(!isWirelessCodeReply(QByteArray::fromHex("1305"), 0));
        QVERIFY(!isWirelessCodeReply(QByteArray::fromHex("1306"), 2));
        // This reply and the refused one below differ only in byte 7, so a nonzero byte there is
        // enough to accept it.
        QVERIFY(isLongCodeReply(QByteArray::fromHex("0000000000000001")));
        QVERIFY(!isLongCodeReply(QByteArray::fromHex("0000000000000000")));
        QVERIFY(!isLongCodeReply(QByteArray::fromHex("00")));
        // Byte 0 stays zero, so the reader accepts the reply without a report id there; bytes 1
        // and 2 identify it.
        QByteArray mode(64, '\0');
        mode[1] = char(0x82);
        mode[2] = char(0x09);
        QVERIFY(isAudioModeReply(mode));
        QVERIFY(!isAudioModeReply(mode.left(20))); // too short to carry bytes 24 and 27
        mode[2] = 0x01;
        QVERIFY(!isAudioModeReply(mode));
    }
};

// The guiless main creates a QCoreApplication, so the test needs no display. The moc include below
// it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestReportPackets)
#include "tst_reportpackets.moc"
