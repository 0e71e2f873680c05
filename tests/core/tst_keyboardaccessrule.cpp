// The keyboard access helper's rules: which arguments it takes, the line it writes for a
// keyboard, and how it adds that line to a rules file that may hold others, or be a trap.
#include "core/KeyboardAccessRule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace korvelin::access;

namespace {

// Both expected rule lines end in this text, so a change to the access that is granted has to be
// made here once and shows up in every row that compares a whole line.
const std::string kAccess = R"(TAG+="uaccess", GROUP="plugdev", MODE="0660")";
// The ids appear in upper case although the tests pass them in lower case: 1a2c and 9d3e must come
// out as v1A2C and p9D3E, because udev compares the modalias text with case. The d* after the
// product id takes any device release. Both ATTRS keys have to match on one and the same parent
// device, which is the USB interface.
const std::string kInterfaceLine =
    R"(SUBSYSTEM=="hidraw", ATTRS{bInterfaceNumber}=="01", ATTRS{modalias}=="usb:v1A2Cp9D3Ed*", )" +
    kAccess;
// This form matches the name of the HID device, such as 0003:1A2C:9D3E.0002. The first star takes
// any bus number and the last one any instance number, so it covers the whole keyboard and says
// nothing about an interface.
const std::string kWholeKeyboardLine =
    R"(SUBSYSTEM=="hidraw", KERNELS=="*:1A2C:9D3E.*", )" + kAccess;
// Expected only where addRuleLine has to create the file; the rows that start with an existing
// file expect no header to be put in.
const std::string kHeader =
    "# Keyboards whose lighting the desktop user may drive (korvelin --allow-keyboard).\n";

// A file that cannot be opened gives a marker text, not an empty array, so a comparison cannot
// take a missing file for an empty one.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// False covers both a failed open and a short write, so the callers wrap it in QVERIFY and stop
// before they test against a half-made file.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A sysfs tree with one hidraw node whose HID device sits under `parent`.
void makeNode(const QString& root, const QString& node, const QString& parent,
              const QString& hidName, bool usbInterface) {
    // The HID device is a folder whose name carries bus, vendor and product, for instance
    // 0003:1A2C:9D3E.0003, and whose parent folder is what it is plugged into.
    const QString device = root + "/devices/" + parent + "/" + hidName;
    QVERIFY(QDir().mkpath(device));
    // The interface number lies in the parent folder, beside the HID device and not inside it. A
    // uhid keyboard gets no such file, which is what sets it apart from a USB one here.
    if (usbInterface)
        QVERIFY(writeFile(root + "/devices/" + parent + "/bInterfaceNumber", "01\n"));
    QVERIFY(QDir().mkpath(root + "/class/hidraw/" + node));
    // As in the real sysfs, the class folder reaches the device through a link, so a search that
    // starts at class/hidraw has to follow it to see the HID name and the parent.
    QVERIFY(QFile::link(device, root + "/class/hidraw/" + node + "/device"));
}

} // namespace

class TestKeyboardAccessRule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows pin the exact refusal text as well as the accepted ids, since the wording is what
    // the caller gets to show.
    void arguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected"); // vendor:product:interface, or the refusal
        QTest::newRow("vendor, product, interface")
            << QStringList{"1a2c", "9d3e", "01"} << "1a2c:9d3e:01";
        // Ids are brought to lower case on the way in, so 1A2C and 1a2c give equal KeyboardIds;
        // ruleLine turns them to upper case again where the rule needs it.
        QTest::newRow("upper case is the same id")
            << QStringList{"1A2C", "9D3E", "0A"} << "1a2c:9d3e:0a";
        QTest::newRow("no interface") << QStringList{"1a2c", "9d3e"} << "1a2c:9d3e:";
        QTest::newRow("three digits")
            << QStringList{"a2c", "9d3e"} << "vendor id 'a2c' is not four hexadecimal digits";
        QTest::newRow("five digits")
            << QStringList{"1a2c", "19d3e"} << "product id '19d3e' is not four hexadecimal digits";
        QTest::newRow("not hex") << QStringList{"1a2g", "9d3e"}
                                 << "vendor id '1a2g' is not four hexadecimal digits";
        QTest::newRow("one-digit interface")
            << QStringList{"1a2c", "9d3e", "1"} << "interface '1' is not two hexadecimal digits";
        QTest::newRow("a path") << QStringList{"1a2c", "../../etc/passwd"}
                                << "product id '../../etc/passwd' is not four hexadecimal digits";
        // This value has the right length of two, so counting characters would let it through. A
        // quote inside a rule would end the quoted value early, hence the check of each character.
        QTest::newRow("a quote") << QStringList{"1a2c", "9d3e", "0\""}
                                 << "interface '0\"' is not two hexadecimal digits";
        // A line break in an id would start a second rule in the file. In the refusal it is shown
        // as a question mark, so the message itself stays on one line.
        QTest::newRow("a new line, shown as ?")
            << QStringList{"1a2c", "9d3e\nKERNEL==\"*\""}
            << "product id '9d3e?KERNEL==\"*\"' is not four hexadecimal digits";
        // Four characters again, but the star would widen the match to other makers' devices.
        QTest::newRow("a glob") << QStringList{"1a2*", "9d3e"}
                                << "vendor id '1a2*' is not four hexadecimal digits";
        QTest::newRow("too few") << QStringList{"1a2c"} << "expected VENDOR PRODUCT [INTERFACE]";
        QTest::newRow("too many") << QStringList{"1a2c", "9d3e", "01", "02"}
                                  << "expected VENDOR PRODUCT [INTERFACE]";
    }
    void arguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        std::vector<std::string> argv;
        for (const QString& a : arguments)
            argv.push_back(a.toStdString());
        std::string error;
        const std::optional<KeyboardIds> ids = parseHelperArguments(argv, &error);
        // Both outcomes are folded into one string so that a single column can hold either.
        // Without an interface the text ends in a bare colon, as in "1a2c:9d3e:", which tells an
        // accepted pair from a refusal.
        const QString got = ids ? QString::fromStdString(ids->vendorId + ":" + ids->productId +
                                                         ":" + ids->interface)
                                : QString::fromStdString(error);
        QCOMPARE(got, expected);
    }

    // The line follows where the keyboard is: only a USB keyboard has interfaces to match.
    void lineForKeyboard_data() {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<int>("bus");
        QTest::addColumn<QString>("line");
        QTest::newRow("USB, interface")
            << "01" << int(KeyboardBus::Usb) << QString::fromStdString(kInterfaceLine);
        // A keyboard that is not plugged in is treated as a USB one, so the narrower line is
        // written when an interface was given.
        QTest::newRow("absent, interface")
            << "01" << int(KeyboardBus::Absent) << QString::fromStdString(kInterfaceLine);
        QTest::newRow("not on USB")
            << "01" << int(KeyboardBus::Other) << QString::fromStdString(kWholeKeyboardLine);
        // With no interface there is nothing to narrow the match to, so even on USB the line names
        // the whole keyboard.
        QTest::newRow("no interface")
            << "" << int(KeyboardBus::Usb) << QString::fromStdString(kWholeKeyboardLine);
    }
    void lineForKeyboard() {
        QFETCH(QString, interface);
        QFETCH(int, bus);
        QFETCH(QString, line);
        const KeyboardIds ids{"1a2c", "9d3e", interface.toStdString()};
        QCOMPARE(QString::fromStdString(ruleLine(ids, KeyboardBus(bus))), line);
    }

    // The tree grows from step to step and nothing is removed, so each answer is given with the
    // earlier nodes still present. The last one shows that a USB match wins over the uhid keyboard
    // with the same ids.
    void busFromSysfs() {
        QTemporaryDir sys;
        const QString root = sys.path();
        // A mouse of another maker, a uhid keyboard, then the same ids on USB.
        makeNode(root, "hidraw0", "pci0000:00/usb1/1-1/1-1:1.0", "0003:046D:C077.0001", true);
        const KeyboardIds ids{"1a2c", "9d3e", "01"};
        QCOMPARE(findKeyboardBus(root.toStdString(), ids), KeyboardBus::Absent);
        makeNode(root, "hidraw1", "virtual/misc/uhid", "0003:1A2C:9D3E.0002", false);
        QCOMPARE(findKeyboardBus(root.toStdString(), ids), KeyboardBus::Other);
        makeNode(root, "hidraw2", "pci0000:00/usb1/1-2/1-2:1.1", "0003:1A2C:9D3E.0003", true);
        QCOMPARE(findKeyboardBus(root.toStdString(), ids), KeyboardBus::Usb);
        // A sysfs root that does not exist counts as an absent keyboard, not as an error.
        QCOMPARE(findKeyboardBus((root + "/missing").toStdString(), ids), KeyboardBus::Absent);
    }

    void addToFile_data() {
        QTest::addColumn<QByteArray>("before"); // "<none>": no file
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("added");
        const QByteArray line = QByteArray::fromStdString(kInterfaceLine);
        const QByteArray other = QByteArray::fromStdString(kWholeKeyboardLine);
        QTest::newRow("new file") << QByteArray("<none>")
                                  << QByteArray::fromStdString(kHeader) + line + "\n"
                                  << true;
        QTest::newRow("other lines kept") << "# mine\n" + other + "\n"
                                          << "# mine\n" + other + "\n" + line + "\n"
                                          << true;
        // The missing line break has to be added first. Otherwise the rule would be glued to "#
        // mine" and become part of that comment.
        QTest::newRow("no final new line") << QByteArray("# mine") << "# mine\n" + line + "\n"
                                           << true;
        // The line is found in the middle of the file, not just at its end, and the file stays the
        // same byte for byte.
        QTest::newRow("there already") << "# mine\n" + line + "\n# after\n"
                                       << "# mine\n" + line + "\n# after\n"
                                       << false;
    }
    void addToFile() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(bool, added);
        QTemporaryDir dir;
        const QString path = dir.filePath("70-korvelin-local.rules");
        if (before != "<none>")
            QVERIFY(writeFile(path, before));
        // Starts as the opposite of the expected value, so a call that never sets it fails the
        // comparison below.
        bool wasAdded = !added;
        std::string error;
        QVERIFY2(addRuleLine(path.toStdString(), kInterfaceLine, &wasAdded, &error), error.c_str());
        QCOMPARE(wasAdded, added);
        QCOMPARE(readAll(path), after);
        // Qt keeps the permissions as one hexadecimal digit each for owner, user, group and other,
        // so the mask 0x7777 covers all four. The expected set is mode 0644: the owner writes and
        // everybody reads.
        QCOMPARE(QFile::permissions(path) & 0x7777, QFile::ReadOwner | QFile::WriteOwner |
                                                        QFile::ReadUser | QFile::WriteUser |
                                                        QFile::ReadGroup | QFile::ReadOther);
        // Nothing left beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"70-korvelin-local.rules"});
    }

    // What is not a plain rules file is left exactly as it is, and said so.
    void refusedFiles_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("symlink") << "symlink"
                                 << "is a symbolic link; it is left alone";
        QTest::newRow("folder") << "folder"
                                << "is not a regular file; it is left alone";
        QTest::newRow("fifo") << "fifo"
                              << "is not a regular file; it is left alone";
        QTest::newRow("too large") << "large"
                                   << "is too large; it is left alone";
    }
    void refusedFiles() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath("70-korvelin-local.rules");
        const QString target = dir.filePath("elsewhere");
        // This second file exists for every kind, not just as the link's target, which is why the
        // folder must hold exactly two entries at the end.
        QVERIFY(writeFile(target, "# someone else's\n"));
        if (kind == "symlink")
            QVERIFY(QFile::link(target, path));
        else if (kind == "folder")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0644), 0);
        else
            QVERIFY(writeFile(path, QByteArray(int(kMaxRulesFileBytes) + 1, '#')));
        // Preset to true, so the check below proves that a refusal sets it to false.
        bool added = true;
        std::string error;
        QVERIFY(!addRuleLine(path.toStdString(), kInterfaceLine, &added, &error));
        QVERIFY(!added);
        QCOMPARE(QString::fromStdString(error), path + " " + reason);
        // Unchanged contents show that the link was not followed and written through.
        QCOMPARE(readAll(target), QByteArray("# someone else's\n"));
        // QDir::System is needed for the FIFO to be listed at all. Two entries are the refused
        // path and "elsewhere", so no temporary file stays behind.
        QCOMPARE(QDir(dir.path())
                     .entryList(QDir::Files | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot)
                     .size(),
                 2);
    }
};

QTEST_GUILESS_MAIN(TestKeyboardAccessRule)
#include "tst_keyboardaccessrule.moc"
