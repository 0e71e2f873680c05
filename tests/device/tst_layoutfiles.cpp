// The built-in keyboard layout files and the layout reader.

#include "TestSupport.h"
#include "core/AppConstants.h"
#include "device/DeviceLayout.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringConverter>
#include <QTemporaryDir>
#include <QtTest>

using namespace korvelin;

namespace {

// Tests that look for an oddity across all built-in files go through this list, so a new layout
// file has to be added here as well as to the table in shippedFile_data.
const QStringList kShippedCodes = {
    QStringLiteral("0300000000a4"), QStringLiteral("0300000000bd"), QStringLiteral("0300000000cd"),
    QStringLiteral("0300000000d6"), QStringLiteral("03000000010b"), QStringLiteral("030000000332"),
    QStringLiteral("0300000003ce"), QStringLiteral("0300000003f2"), QStringLiteral("0a0000000038"),
};

// All built-in files offer the same types in the same order, so one list serves every comparison.
const QList<int> kEffectTypes = {169, 170, 171, 172, 173, 180, 428};

// A missing file gives empty bytes, which then fail the caller's comparison.
QByteArray resourceBytes(const QString& code) {
    QFile file(layoutPath(code));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The raw text of one section, from its header up to (not including) the blank line.
QByteArray rawSection(const QByteArray& bytes, const QByteArray& name) {
    // The line end is part of the search text, so the name only matches as a complete header line.
    const QByteArray header = "[" + name + "]\r\n";
    const qsizetype start = bytes.indexOf(header);
    if (start < 0)
        return {};
    qsizetype end = bytes.indexOf("\r\n\r\n", start);
    // The match starts at the line end of the last entry, so adding 2 keeps that line end and
    // drops the blank line. The last section has no blank line after it and runs to the end of the
    // file.
    end = end < 0 ? bytes.size() : end + 2;
    return bytes.mid(start, end - start);
}

// Places without a key are left out and repeats merge, so sets from different sections can be
// compared whatever their order or grouping.
QSet<int> keySet(const LayoutGrouping& grouping) {
    QSet<int> keys;
    for (const LayoutKeyList& list : grouping) {
        for (const qint16 key : list) {
            if (key != kNoKey)
                keys.insert(key);
        }
    }
    return keys;
}

// Widening the 16-bit offsets lets the expected values be written as plain lists of int.
QList<int> toInts(const LayoutKeyList& list) {
    return QList<int>(list.begin(), list.end());
}

// The last line gets its line end too, and an empty string produces a blank line, which is how a
// section separator is written.
QByteArray crlfLines(const QList<QByteArray>& lines) {
    QByteArray text;
    for (const QByteArray& line : lines)
        text += line + "\r\n";
    return text;
}

} // namespace

class TestLayoutFiles : public QObject {
    Q_OBJECT

private:
    // One temporary home serves the whole class, so its log grows from test to test. A test that
    // checks log text must allow for what earlier tests wrote.
    std::unique_ptr<testsupport::TempHome> m_home;

private Q_SLOTS:
    // Qt Test calls this once before the first test, so the built-in files and the temporary home
    // are ready for all of them.
    void initTestCase() {
        initResources();
        // Rejections are logged; keep the log out of the real home.
        m_home = std::make_unique<testsupport::TempHome>();
    }

    void shippedFile_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("entriesPerRow");
        // The number of columns that are read and the number of the last one listed are kept
        // apart, because one board lists a 19th column while its count says 18.
        QTest::addColumn<int>("gridColumns");
        QTest::addColumn<int>("listedColumns");
        QTest::addColumn<int>("keys");
        QTest::addColumn<int>("highest");
        QTest::addColumn<int>("lowest");
        QTest::addColumn<int>("rings");
        QTest::addColumn<bool>("spacedLists");
        QTest::addColumn<QList<int>>("patternGroups");

        // The number of key groups in each of the five patterns, in file order.
        const QList<int> usual = {9, 14, 8, 14, 11};
        QTest::newRow("0300000000a4")
            << "0300000000a4" << 6 << 18 << 18 << 18 << 99 << 344 << 8 << 11 << false << usual;
        QTest::newRow("0300000000bd")
            << "0300000000bd" << 6 << 18 << 18 << 18 << 99 << 344 << 8 << 12 << false << usual;
        QTest::newRow("0300000000cd")
            << "0300000000cd" << 6 << 15 << 15 << 15 << 80 << 275 << 8 << 9 << true << usual;
        QTest::newRow("0300000000d6")
            << "0300000000d6" << 6 << 15 << 15 << 15 << 83 << 293 << 8 << 9 << false << usual;
        QTest::newRow("03000000010b")
            << "03000000010b" << 6 << 17 << 17 << 17 << 87 << 311 << 8 << 11 << false << usual;
        QTest::newRow("030000000332")
            << "030000000332" << 6 << 18 << 18 << 18 << 99 << 344 << 8 << 11 << false << usual;
        // The board with five rows has 11 as its lowest offset. It has no key at 8, where the top
        // row of the other boards begins.
        QTest::newRow("0300000003ce")
            << "0300000003ce" << 5 << 15 << 15 << 15 << 67 << 275 << 11 << 9 << false << usual;
        QTest::newRow("0300000003f2")
            << "0300000003f2" << 6 << 21 << 21 << 21 << 104 << 380 << 8 << 13 << true << usual;
        QTest::newRow("0a0000000038") << "0a0000000038" << 6 << 19 << 18 << 19 << 101 << 362 << 8
                                      << 12 << true << QList<int>{9, 15, 8, 14, 11};
    }

    // Every figure of a shipped file, read the way the program reads it.
    void shippedFile() {
        QFETCH(QString, code);
        QFETCH(int, rows);
        QFETCH(int, entriesPerRow);
        QFETCH(int, gridColumns);
        QFETCH(int, listedColumns);
        QFETCH(int, keys);
        QFETCH(int, highest);
        QFETCH(int, lowest);
        QFETCH(int, rings);
        QFETCH(bool, spacedLists);
        QFETCH(QList<int>, patternGroups);

        QVERIFY(layoutExists(code));
        const DeviceLayout layout(code);
        QVERIFY(layout.isOpen());
        QCOMPARE(layout.path(),
                 QStringLiteral(":/Audion_Configs/") + code + QStringLiteral(".ini"));

        // Encoding and line ends.
        const QByteArray bytes = resourceBytes(code);
        // The byte order mark must be followed directly by the first header, with no blank line or
        // comment between them.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF[DeviceConfig]\r\n"));
        QVERIFY(bytes.endsWith("\r\n"));
        // Together these two counts show that every line feed and every carriage return belongs to
        // a pair; a lone one of either kind would upset one of them.
        QCOMPARE(bytes.count('\n'), bytes.count("\r\n"));
        QCOMPARE(bytes.count('\r'), bytes.count("\r\n"));
        auto decoder = QStringDecoder(QStringDecoder::Utf8);
        const QString decoded = decoder.decode(bytes);
        QVERIFY(!decoder.hasError());

        // Sections in file order, each once.
        static const QRegularExpression header(QStringLiteral("^\\[([^\\]]*)\\]\\r$"),
                                               QRegularExpression::MultilineOption);
        // In multiline mode the dollar sign matches just before the line feed, so the pattern has
        // to name the carriage return itself. Headers are collected in order, so a repeated
        // section would lengthen the list.
        QStringList sections;
        for (auto it = header.globalMatch(decoded); it.hasNext();)
            sections << it.next().captured(1);
        QCOMPARE(sections, (QStringList{"DeviceConfig", "Key_Columns", "Key_Rows",
                                        "Blooming_passion", "Dazzling_rock"}));

        // Spaces only inside the lists of the files that have them.
        static const QRegularExpression spacedValue(QStringLiteral("=\"[^\"]* [^\"]*\""));
        QCOMPARE(decoded.contains(spacedValue), spacedLists);

        QCOMPARE(layout.integer("DeviceConfig/AudionCount"), 7);
        QCOMPARE(layout.effectTypes(), kEffectTypes);
        // The types are asked for twice, from the open layout and by code alone, and both ways
        // must agree.
        QCOMPARE(supportedEffectTypes(code), kEffectTypes);

        // [Key_Columns]: the keyboard rows.
        const LayoutGrouping keyRows = layout.keyLists("Key_Columns");
        QCOMPARE(keyRows.size(), rows);
        QList<int> all;
        for (const LayoutKeyList& row : keyRows) {
            // All rows have the same length because gaps are filled with kNoKey; a place in the
            // list is therefore a column of the grid.
            QCOMPARE(row.size(), entriesPerRow);
            for (const qint16 key : row) {
                if (key != kNoKey)
                    all << key;
            }
        }
        QCOMPARE(all.size(), keys);
        const QSet<int> keyboard(all.begin(), all.end());
        // The list and the set built from it have the same size, so no offset occurs twice on the
        // board.
        QCOMPARE(keyboard.size(), keys);
        QCOMPARE(*std::max_element(all.begin(), all.end()), highest);
        QCOMPARE(*std::min_element(all.begin(), all.end()), lowest);
        // Offsets start at 8 and go up in steps of 3. For the highest key of the reference board,
        // 344 - 8 = 336 = 112 * 3.
        for (const int key : all)
            QVERIFY2((key - 8) % 3 == 0, qPrintable(QString::number(key))); // an LED's red byte

        // [Key_Rows]: the grid columns, bottom row first; only Index_numble of them are read.
        const LayoutGrouping columns = layout.keyLists("Key_Rows");
        QCOMPARE(columns.size(), gridColumns);
        // The last listed entry has text and the one after it has none. entryText ignores the
        // section's count, so it can see an entry that keyLists leaves out.
        QCOMPARE(layout.entryText("Key_Rows", listedColumns).isEmpty(), false);
        QVERIFY(layout.entryText("Key_Rows", listedColumns + 1).isEmpty());
        for (const LayoutKeyList& column : columns)
            QVERIFY(column.size() == rows || column.size() == rows + 1);
        // This asks for a subset and not for equality, because the columns may miss keys that the
        // rows have. On the reference board 320 and 326 appear only in the rows.
        QVERIFY(keyboard.contains(keySet(columns)));
        // Column one lists the first LED column from the bottom up.
        const int topRowLed = rows == 5 ? 11 : 8;
        QCOMPARE(columns.first().last(), topRowLed);

        // [Blooming_passion]: five patterns of non-empty groups of the keyboard's keys.
        QCOMPARE(layout.text("Blooming_passion/other"), QStringLiteral("百花争艳-激情"));
        const QList<LayoutGrouping> patterns = layout.keyPatterns("Blooming_passion");
        QList<int> groupCounts;
        for (const LayoutGrouping& pattern : patterns) {
            groupCounts << pattern.size();
            // A group made up of nothing but empty places would light no key, so at least one real
            // offset must remain.
            for (const LayoutKeyList& group : pattern)
                QVERIFY(!keysOnly(group).isEmpty());
            QSet<int> patternKeys = keySet(pattern);
            // The lowest offset on any board is 8, so removing 0 cannot hide a real key.
            patternKeys.remove(0); // the trailing-comma piece
            QVERIFY(keyboard.contains(patternKeys));
            // Each pattern on its own covers the whole board: a key left out of one pattern would
            // stay dark while that pattern plays.
            QCOMPARE(patternKeys, keyboard);
        }
        QCOMPARE(groupCounts, patternGroups);

        // [Dazzling_rock]: a single centre key, then rings of the remaining keys.
        QCOMPARE(layout.text("Dazzling_rock/other"), QStringLiteral("光彩夺目-摇滚"));
        const LayoutGrouping ringLists = layout.keyLists("Dazzling_rock");
        QCOMPARE(ringLists.size(), rings);
        QCOMPARE(ringLists.first().size(), 1);
        QSet<int> seen;
        for (const LayoutKeyList& ring : ringLists) {
            for (const qint16 key : ring) {
                // Empty places are not skipped here, so a -1 in a ring fails as well; the rings
                // hold real keys only.
                QVERIFY(keyboard.contains(key));
                QVERIFY2(!seen.contains(key), "a key in two rings");
                seen.insert(key);
            }
        }
        // The excluded board names one ring twice, which loses the keys of the earlier line and
        // leaves its last ring empty. The other boards must use each key exactly once.
        if (code != QLatin1String("0300000000bd")) {
            QCOMPARE(seen, keyboard);
            for (const LayoutKeyList& ring : ringLists)
                QVERIFY(!ring.isEmpty());
        }

        // The count grows with every list read, so it is checked last, when it covers all
        // sections.
        QCOMPARE(layout.rejectedOffsets(), 0);
    }

    // The two grid sections of the reference board, byte for byte.
    void referenceGrids() {
        // The two grids are nearly the same table turned round. Grid column 1 is 23,20,17,14,11,8,
        // the first entries of the six rows from the bottom up. The last column breaks the
        // pattern: row 3 ends in 320 but the column has 338 there. Both are therefore written out
        // in full, and neither is derived from the other.
        const QByteArray columns = crlfLines({
            "[Key_Columns]",
            "Index_numble=6",
            "RowButton_1=\"8,26,44,62,80,98,116,134,152,170,188,206,224,242,278,296,314,332\"",
            "RowButton_2=\"11,29,47,65,83,101,119,137,155,173,191,209,227,245,281,299,317,335\"",
            "RowButton_3=\"14,32,50,68,86,104,122,140,158,176,194,212,230,-1,248,284,302,320\"",
            "RowButton_4=\"17,35,53,71,89,107,125,143,161,179,197,215,251,-1,287,305,323,338\"",
            "RowButton_5=\"20,-1,38,56,74,92,110,128,146,164,182,200,254,-1,272,290,308,326\"",
            "RowButton_6=\"23,41,59,-1,-1,113,-1,-1,-1,167,185,203,257,275,293,311,329,344\"",
        });
        const QByteArray rows = crlfLines({
            "[Key_Rows]",
            "Index_numble=18",
            "RowButton_1=\"23,20,17,14,11,8\"",
            "RowButton_2=\"41,-1,35,32,29,26\"",
            "RowButton_3=\"59,38,53,50,47,44\"",
            "RowButton_4=\"-1,56,71,68,65,62\"",
            "RowButton_5=\"-1,74,89,86,83,80\"",
            "RowButton_6=\"113,92,107,104,101,98\"",
            "RowButton_7=\"-1,110,125,122,119,116\"",
            "RowButton_8=\"-1,128,143,140,137,134\"",
            "RowButton_9=\"-1,146,161,158,155,152\"",
            "RowButton_10=\"167,164,179,176,173,170\"",
            "RowButton_11=\"185,182,197,194,191,188\"",
            "RowButton_12=\"203,200,215,212,209,206\"",
            "RowButton_13=\"257,254,251,230,227,224\"",
            "RowButton_14=\"275,-1,-1,-1,245,242\"",
            "RowButton_15=\"293,272,287,248,281,278\"",
            "RowButton_16=\"311,290,305,284,299,296\"",
            "RowButton_17=\"329,308,323,302,317,314\"",
            "RowButton_18=\"-1,344,-1,338,335,332\"",
        });
        const QByteArray reference = resourceBytes("0300000000a4");
        QCOMPARE(rawSection(reference, "Key_Columns"), columns);
        QCOMPARE(rawSection(reference, "Key_Rows"), rows);
        // The comparison from the first byte fixes the order of the sections and the single blank
        // line between them, which rawSection alone cannot show.
        QVERIFY(reference.startsWith("\xEF\xBB\xBF" +
                                     crlfLines({
                                         "[DeviceConfig]",
                                         "AudionCount=7",
                                         "AudionTyp=\"169|170|171|172|173|180|428\"",
                                         "",
                                     }) +
                                     columns + "\r\n" + rows + "\r\n[Blooming_passion]\r\n"));
        // Two codes share one layout, so the files must stay equal byte for byte; an edit to one
        // has to be made in the other.
        QCOMPARE(resourceBytes("030000000332"), reference);
        // Its twin board shares the grids.
        const QByteArray twin = resourceBytes("0300000000bd");
        // Only the grids are compared, because the ring section of this board differs.
        QCOMPARE(rawSection(twin, "Key_Columns"), columns);
        QCOMPARE(rawSection(twin, "Key_Rows"), rows);

        const DeviceLayout layout(QStringLiteral("0300000000a4"));
        // Entries are numbered from 1 as in the file, while the lists returned by keyLists are
        // indexed from 0.
        QCOMPARE(toInts(layout.keyList("Key_Columns", 1)),
                 (QList<int>{8, 26, 44, 62, 80, 98, 116, 134, 152, 170, 188, 206, 224, 242, 278,
                             296, 314, 332}));
        QCOMPARE(toInts(layout.keyList("Key_Rows", 1)), (QList<int>{23, 20, 17, 14, 11, 8}));
        QCOMPARE(toInts(layout.keyList("Key_Rows", 18)), (QList<int>{-1, 344, -1, 338, 335, 332}));
        // Entry 14 is 275,-1,-1,-1,245,242. Taking out the empty places keeps the order of the
        // keys but loses their row, so the result is no use for finding a position.
        QCOMPARE(toInts(keysOnly(layout.keyList("Key_Rows", 14))), (QList<int>{275, 245, 242}));
    }

    // 0300000000bd: "RowButton_11" twice in [Dazzling_rock] (the later one counts), no
    // RowButton_12 below an Index_numble of 12, spaces before "=".
    void dazzlingRockQuirks() {
        const QByteArray section = rawSection(resourceBytes("0300000000bd"), "Dazzling_rock");
        const QList<QByteArray> lines = section.split('\n');
        int spaced = 0;
        for (const QByteArray& line : lines) {
            if (!line.contains('='))
                continue;
            // Exactly one space stands before each equals sign; the second condition refuses two.
            QVERIFY2(line.contains(" =") && !line.contains("  ="), line.constData());
            ++spaced;
        }
        QCOMPARE(spaced, 14); // other, Index_numble and twelve ring lines
        QVERIFY(section.contains("Index_numble =12\r\n"));
        QCOMPARE(section.count("RowButton_11 ="), 2);
        QVERIFY(!section.contains("RowButton_12"));
        // The space before the equals sign belongs to this one file, so a search for entries
        // without it works on the others.
        for (const QString& code : kShippedCodes) {
            if (code != QLatin1String("0300000000bd"))
                QVERIFY2(!resourceBytes(code).contains(" ="), qPrintable(code));
        }

        const DeviceLayout layout(QStringLiteral("0300000000bd"));
        QCOMPARE(layout.entryCount("Dazzling_rock"), 12);
        const LayoutGrouping rings = layout.keyLists("Dazzling_rock");
        QCOMPARE(rings.size(), 12);
        // Index 11 stands for RowButton_12, which the count promises but the file does not have.
        // It reads as an empty ring and the list keeps its length of 12.
        QVERIFY(rings.at(11).isEmpty());
        // The search text is 15 characters long, so the sum points just past the opening quote.
        // Searching from the end finds the later of the two lines with this name.
        const qsizetype lastLine = section.lastIndexOf("RowButton_11 =\"") + 15;
        const QByteArray lastText =
            section.mid(lastLine, section.indexOf('"', lastLine) - lastLine);
        QCOMPARE(layout.entryText("Dazzling_rock", 11), QString::fromLatin1(lastText));
        // Index 10 is RowButton_11. Comparing it with the text of the later line shows that the
        // earlier line was replaced and not joined to it.
        QCOMPARE(toInts(rings.at(10)),
                 toInts(korvelin::parseKeyList(QString::fromLatin1(lastText))));
        QCOMPARE(toInts(rings.at(0)), QList<int>{125});
    }

    // 0a0000000038: a 19th grid column beyond Index_numble, a column of 7 entries, spaces
    // inside lists and a pattern group with a trailing comma.
    void wideBoardQuirks() {
        const QByteArray bytes = resourceBytes("0a0000000038");
        const QByteArray rows = rawSection(bytes, "Key_Rows");
        QVERIFY(rows.contains("Index_numble=18\r\n"));
        QVERIFY(rows.contains("RowButton_19=\""));
        QVERIFY(!rows.contains("RowButton_20"));

        const DeviceLayout layout(QStringLiteral("0a0000000038"));
        const LayoutGrouping columns = layout.keyLists("Key_Rows");
        QCOMPARE(columns.size(), 18);
        QList<int> longColumns;
        for (int i = 0; i < columns.size(); ++i) {
            if (columns.at(i).size() == 7)
                longColumns << i + 1;
        }
        // Adding 1 turns the index into the entry number of the file: column 13 is the only one
        // with seven entries on this six-row board.
        QCOMPARE(longColumns, QList<int>{13});
        // The unread 19th column is the numpad's last.
        QCOMPARE(toInts(korvelin::parseKeyList(layout.entryText("Key_Rows", 19))),
                 (QList<int>{362, -1, 356, -1, 353, 350}));

        QVERIFY(bytes.contains("RowButton_2=\"20,35,50,47,8,|"));
        const QList<LayoutGrouping> patterns = layout.keyPatterns("Blooming_passion");
        // The comma before the bar opens one more piece. It is empty and reads as 0, so five
        // written offsets give six entries.
        QCOMPARE(toInts(patterns.at(1).first()), (QList<int>{20, 35, 50, 47, 8, 0}));
        int trailing = 0;
        // A trailing comma can stand before a bar or before the closing quote, so both forms are
        // counted. The total over all files is the one found above.
        for (const QString& code : kShippedCodes)
            trailing += resourceBytes(code).count(",|") + resourceBytes(code).count(",\"\r\n");
        QCOMPARE(trailing, 1);

        // Spaced pieces such as " -1" and " 197" are there; shippedFile reads them as numbers.
        QVERIFY(bytes.contains(", -1, "));
        QVERIFY(bytes.contains(", 197, "));
    }

    void codesAndPaths_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("exists");
        QTest::newRow("shipped") << "0300000000a4"
                                 << ":/Audion_Configs/0300000000a4.ini" << true;
        QTest::newRow("wireless model") << "0a0000000038"
                                        << ":/Audion_Configs/0a0000000038.ini" << true;
        QTest::newRow("unknown model") << "0300000000ff"
                                       << ":/Audion_Configs/0300000000ff.ini" << false;
        // Upper-case digits pass the check on the code and give a path, but resource names are
        // case-sensitive, so no file is found.
        QTest::newRow("upper case") << "0300000000A4"
                                    << ":/Audion_Configs/0300000000A4.ini" << false;
        QTest::newRow("empty") << ""
                               << "" << false;
        QTest::newRow("short") << "0300000000a"
                               << "" << false;
        QTest::newRow("with 0x") << "0x0300000000a4"
                                 << "" << false;
        // This text and the two below have exactly 12 characters, as a real code has, so a check
        // of the length alone would let them through. The characters themselves must be checked.
        QTest::newRow("relative path") << "../imgs/Conn"
                                       << "" << false;
        QTest::newRow("absolute path") << "/etc/passwd1"
                                       << "" << false;
        QTest::newRow("not hex") << "03000000zzzz"
                                 << "" << false;
    }

    // Text from the page never names anything but a layout file.
    void codesAndPaths() {
        QFETCH(QString, code);
        QFETCH(QString, path);
        QFETCH(bool, exists);
        // A malformed code gives an empty path, while a well-formed one gives a path even if no
        // such layout exists. That is why existence is asked for separately.
        QCOMPARE(layoutPath(code), path);
        QCOMPARE(layoutExists(code), exists);
        QCOMPARE(DeviceLayout(code).isOpen(), exists);
        // An unknown model gives an empty list and not a default one.
        QCOMPARE(supportedEffectTypes(code), exists ? kEffectTypes : QList<int>());
    }

    void parseKeyList_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<int>("rejected");
        QTest::newRow("plain") << "8,26,44" << QList<int>{8, 26, 44} << 0;
        QTest::newRow("spaces") << " -1 , 197 ,  11" << QList<int>{-1, 197, 11} << 0;
        QTest::newRow("tabs") << "\t8\t,\t11" << QList<int>{8, 11} << 0;
        QTest::newRow("trailing comma")
            << "20,35,50,47,8," << QList<int>{20, 35, 50, 47, 8, 0} << 0;
        // An empty piece between commas counts as 0, but a text that is empty or blank as a whole
        // gives no entries at all.
        QTest::newRow("empty piece") << "8,,11" << QList<int>{8, 0, 11} << 0;
        QTest::newRow("empty text") << "" << QList<int>{} << 0;
        QTest::newRow("blank text") << "   " << QList<int>{} << 0;
        // A piece must be a plain decimal number from end to end; 0x10 and 1e2 are not read in
        // part and become 0.
        QTest::newRow("not numbers") << "abc,0x10,1e2,12" << QList<int>{0, 0, 0, 12} << 0;
        QTest::newRow("plus sign") << "+11" << QList<int>{11} << 0;
        // Every negative number means a place without a key and becomes -1. It is not counted as
        // rejected, unlike an offset past the frame.
        QTest::newRow("negatives") << "-1,-5,-32768" << QList<int>{-1, -1, -1} << 0;
        // 516 is the last offset accepted and 517 the first refused, so the four from 517 to 520
        // are counted.
        QTest::newRow("frame edge")
            << "515,516,517,518,519,520" << QList<int>{515, 516, -1, -1, -1, -1} << 4;
        // The range is checked before the number is narrowed to 16 bits. 65544 is 65536 + 8 and
        // would otherwise come out as the valid offset 8.
        QTest::newRow("16-bit wrap") << "65544,65535,32767" << QList<int>{-1, -1, -1} << 3;
        // A number too large to be read at all is treated like text: it becomes 0 and is not
        // counted as rejected.
        QTest::newRow("huge") << "99999999999999999999,8" << QList<int>{0, 8} << 0;
        // A refused offset is replaced by -1 and not removed, since taking it out would move 14
        // one column to the left.
        QTest::newRow("keeps places") << "8,600,14" << QList<int>{8, -1, 14} << 1;
    }

    // Every offset handed out is a place without a key or lies inside the frame.
    void parseKeyList() {
        QFETCH(QString, text);
        QFETCH(QList<int>, keys);
        QFETCH(int, rejected);
        int bad = 0;
        const LayoutKeyList list = korvelin::parseKeyList(text, &bad);
        QCOMPARE(toInts(list), keys);
        QCOMPARE(bad, rejected);
        for (const qint16 key : list)
            QVERIFY(key == kNoKey || isKeyOffsetInFrame(key));
        // The counter is optional, and leaving it out does not change the list.
        QCOMPARE(toInts(korvelin::parseKeyList(text)), keys);
    }

    // A hostile layout file: every reading rule at once.
    void hostileFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("hostile.ini"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("\xEF\xBB\xBF[DeviceConfig]\r\n"
                   "AudionTyp=\" 169 |abc| 428 \"\r\n"
                   "\r\n"
                   "[Key_Columns]\r\n"
                   "  Index_numble =  3 \r\n"
                   "RowButton_1 = \" 8 , -1 ,  197,600, 518,516\"\r\n"
                   "RowButton_2=11, 14 ,17\r\n"
                   "RowButton_4=\"20\"\r\n"
                   "\r\n"
                   "[Key_Rows]\r\n"
                   "Index_numble=2000000000\r\n"
                   "RowButton_1=\"65535,8,32767\"\r\n"
                   "RowButton_300=\"8\"\r\n"
                   "\r\n"
                   "[Blooming_passion]\r\n"
                   "Index_numble=3\r\n"
                   "RowButton_1=\"8,11|14,|1000||\"\r\n"
                   "RowButton_2=\"\"\r\n"
                   "RowButton_3=8,11|14\r\n"
                   "\r\n"
                   "[Dazzling_rock]\r\n"
                   "Index_numble=-4\r\n"
                   "RowButton_1=\"8\"\r\n"
                   "\r\n"
                   "[Clouds_Rise_And_Snow_Fly]\r\n"
                   "Index_numble=x\r\n");
        file.close();
        // The log already holds entries from earlier tests. Its length is noted so that only the
        // text added by this file is searched at the end.
        const QByteArray logBefore = m_home->readLog();

        // fromPath takes the path as it is, so a test can read a file that no model code could
        // name.
        const DeviceLayout layout = DeviceLayout::fromPath(path);
        QVERIFY(layout.isOpen());
        // The blanks around the numbers are dropped. The unreadable piece stays in the list as 0,
        // so the types after it keep their place.
        QCOMPARE(layout.effectTypes(), (QList<int>{169, 0, 428}));

        QCOMPARE(layout.entryCount("Key_Columns"), 3);
        const LayoutGrouping rows = layout.keyLists("Key_Columns");
        QCOMPARE(rows.size(), 3); // RowButton_4 lies beyond Index_numble
        // 600 and 518 lie outside the frame and become -1 in place. The -1 from the file looks the
        // same afterwards, but only the other two are counted.
        QCOMPARE(toInts(rows.at(0)), (QList<int>{8, -1, 197, -1, -1, 516}));
        QCOMPARE(toInts(rows.at(1)), (QList<int>{11, 14, 17})); // unquoted: QSettings splits it
        QVERIFY(rows.at(2).isEmpty());                          // missing entry
        QCOMPARE(layout.rejectedOffsets(), 2);

        // A runaway count is clamped; the entries it names read as empty.
        QCOMPARE(layout.entryCount("Key_Rows"), kMaxLayoutEntries);
        const LayoutGrouping columns = layout.keyLists("Key_Rows");
        QCOMPARE(columns.size(), kMaxLayoutEntries);
        QCOMPARE(toInts(columns.at(0)), (QList<int>{-1, 8, -1}));
        for (int i = 1; i < columns.size(); ++i)
            QVERIFY(columns.at(i).isEmpty());
        // Two offsets were refused in the rows, and 65535 and 32767 add two more here.
        QCOMPARE(layout.rejectedOffsets(), 4);

        const QList<LayoutGrouping> patterns = layout.keyPatterns("Blooming_passion");
        QCOMPARE(patterns.size(), 3);
        // The text "8,11|14,|1000||" splits at its four bars into five groups. The two at the end
        // are empty but keep their places.
        QCOMPARE(patterns.at(0).size(), 5);
        QCOMPARE(toInts(patterns.at(0).at(0)), (QList<int>{8, 11}));
        QCOMPARE(toInts(patterns.at(0).at(1)), (QList<int>{14, 0}));
        // 1000 is outside the frame, so the group has one entry without a key, which is not the
        // same as an empty group.
        QCOMPARE(toInts(patterns.at(0).at(2)), QList<int>{-1});
        QVERIFY(patterns.at(0).at(3).isEmpty());
        QVERIFY(patterns.at(1).isEmpty());
        // Without quotes QSettings splits the value at its comma. The reader has to join the
        // pieces again before it splits at the bar, or 8 and 11 would land in different groups.
        QCOMPARE(patterns.at(2).size(), 2);
        QCOMPARE(toInts(patterns.at(2).at(1)), QList<int>{14});
        // The four from before and the 1000 in the first pattern.
        QCOMPARE(layout.rejectedOffsets(), 5);

        // A negative count reads as 0, so the entry present in the section is ignored.
        QCOMPARE(layout.entryCount("Dazzling_rock"), 0);
        QVERIFY(layout.keyLists("Dazzling_rock").isEmpty());
        // The key exists but its value is not a number. It counts as 0, the same as a missing key,
        // and only contains can tell the two apart.
        QVERIFY(layout.contains("Clouds_Rise_And_Snow_Fly/Index_numble"));
        QCOMPARE(layout.entryCount("Clouds_Rise_And_Snow_Fly"), 0);
        QVERIFY(!layout.contains("Key_Columns/RowButton_3"));
        QCOMPARE(layout.text("Key_Columns/RowButton_3"), QString());
        QCOMPARE(layout.integer("Missing/Key"), 0);

        const QByteArray log = m_home->readLog().mid(logBefore.size());
        QVERIFY2(log.contains(
                     "Key_Columns/RowButton_1: 2 key offset(s) outside the 520-byte frame ignored"),
                 log.constData());
        QVERIFY(log.contains("Key_Rows/Index_numble: 2000000000 entries, reading the first 256"));
        QVERIFY(log.contains("Blooming_passion/RowButton_1: 1 key offset(s) outside"));
    }

    void unreadableFiles() {
        QTemporaryDir dir;
        // Never created by opening it.
        const QString missing = dir.filePath(QStringLiteral("missing.ini"));
        const DeviceLayout none = DeviceLayout::fromPath(missing);
        QVERIFY(!none.isOpen());
        // Trying to read a layout must leave no empty file behind, which would later pass for an
        // existing one.
        QVERIFY(!QFile::exists(missing));
        QVERIFY(none.keyLists("Key_Columns").isEmpty());
        QVERIFY(none.effectTypes().isEmpty());
        QVERIFY(!DeviceLayout::fromPath(QString()).isOpen());

        // A broken section header is a format error: not a layout.
        const QString broken = dir.filePath(QStringLiteral("broken.ini"));
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The header lacks its closing bracket. The line after it is well formed, yet nothing from
        // such a file may be used.
        file.write("[DeviceConfig\r\nAudionTyp=\"169\"\r\n");
        file.close();
        const DeviceLayout layout = DeviceLayout::fromPath(broken);
        QVERIFY(!layout.isOpen());
        QVERIFY(layout.effectTypes().isEmpty());
        QVERIFY(m_home->readLog().contains("cannot be read as an INI file"));

        // Without an AudionTyp list, or with an empty one, a model offers nothing.
        const QByteArray bareFiles[] = {"[DeviceConfig]\r\nAudionCount=7\r\n",
                                        "[DeviceConfig]\r\nAudionCount=7\r\nAudionTyp=\r\n"};
        int n = 0;
        for (const QByteArray& text : bareFiles) {
            // Each text gets its own file name, so the second layout cannot pick up settings
            // already read for the first.
            const QString bare = dir.filePath(QStringLiteral("bare%1.ini").arg(n++));
            QFile bareFile(bare);
            QVERIFY(bareFile.open(QIODevice::WriteOnly));
            bareFile.write(text);
            bareFile.close();
            const DeviceLayout bareLayout = DeviceLayout::fromPath(bare);
            // These files are valid INI and open normally; the empty list comes from the missing
            // types and not from a read error. AudionCount=7 alone does not make up any types.
            QVERIFY(bareLayout.isOpen());
            QVERIFY(bareLayout.effectTypes().isEmpty());
        }
    }
};

// Reading layouts needs no window, so the tests run with a core application and without a display.
QTEST_GUILESS_MAIN(TestLayoutFiles)
#include "tst_layoutfiles.moc"
