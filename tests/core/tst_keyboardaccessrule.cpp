// The keyboard access helper's rules: which arguments it takes, the line it writes for a
// keyboard, and how it adds that line to a rules file that may hold others (its own earlier
// ones among them), or be a trap.
#include "core/KeyboardAccessRule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace korvelin::access;

namespace {

// ATTRS keys of one udev rule must all match on the same parent device, so the interface number
// and the modalias have to belong to one USB interface. The ids stand in upper case here, while
// the tests pass them as 1a2c and 9d3e.
const std::string kSeatLine =
    R"(SUBSYSTEM=="hidraw", ATTRS{bInterfaceNumber}=="01", ATTRS{modalias}=="usb:v1A2Cp9D3Ed*", TAG+="uaccess")";
// Matches the same interface as the seat line and differs only in what it grants: a group and a
// mode instead of the uaccess tag. The rows of addToFile_data expect one form to be turned into
// the other when the kind of access changes.
const std::string kGroupLine =
    R"(SUBSYSTEM=="hidraw", ATTRS{bInterfaceNumber}=="01", ATTRS{modalias}=="usb:v1A2Cp9D3Ed*", GROUP="plugdev", MODE="0660")";
// What earlier versions wrote: the seat and plugdev both, and without an interface every
// interface of the keyboard.
const std::string kEarlierLine =
    R"(SUBSYSTEM=="hidraw", ATTRS{bInterfaceNumber}=="01", ATTRS{modalias}=="usb:v1A2Cp9D3Ed*", TAG+="uaccess", GROUP="plugdev", MODE="0660")";
// KERNELS matches the name of the HID device, bus:vendor:product.instance, which holds no
// interface number. The stars leave bus and instance open, so the typing interface matches as well
// as the lighting one.
const std::string kEarlierWildcard =
    R"(SUBSYSTEM=="hidraw", KERNELS=="*:1A2C:9D3E.*", TAG+="uaccess", GROUP="plugdev", MODE="0660")";
// Expected only where addRuleLine creates the file; rows that start from someone else's content
// show no header added. It brings its own line break, unlike the rule lines above.
const std::string kHeader =
    "# Keyboards whose lighting the desktop user may drive (korvelin --allow-keyboard).\n";

QByteArray bytes(const std::string& text) {
    return QByteArray::fromStdString(text);
}

// The marker keeps a file that cannot be opened apart from an empty one, so a comparison shows
// which of the two happened.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Creates the file or empties the one that is there. QFile closes when the function returns, so
// the code under test finds the bytes on disk and not in a buffer.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A sysfs tree with one hidraw node whose HID device sits under `parent`, a USB interface
// with that number when `interfaceNumber` is given.
void makeNode(const QString& root, const QString& node, const QString& parent,
              const QString& hidName, const QByteArray& interfaceNumber = {}) {
    // The HID device folder is made inside `parent`, so going one level up from it reaches the
    // place where a USB interface keeps bInterfaceNumber.
    const QString device = root + "/devices/" + parent + "/" + hidName;
    QVERIFY(QDir().mkpath(device));
    // Without a number no attribute file is made, which is how the uhid keyboard is told from one
    // on USB. The line break copies sysfs, whose values end in one; findKeyboard has to strip it,
    // as the expected lists hold bare numbers.
    if (!interfaceNumber.isEmpty())
        QVERIFY(
            writeFile(root + "/devices/" + parent + "/bInterfaceNumber", interfaceNumber + "\n"));
    QVERIFY(QDir().mkpath(root + "/class/hidraw/" + node));
    // The target comes first and the link's name second. This link is the way from the hidraw node
    // to the HID device and its parent.
    QVERIFY(QFile::link(device, root + "/class/hidraw/" + node + "/device"));
}

} // namespace

// Qt Test runs each private slot as a test; one named x_data fills a table and x then runs once
// for each row. The slots follow a request in order: arguments, the keyboard's presence and the
// seat manager, the plan, then the rules file. Each slot that needs files makes its own temporary
// folder, so they share no state.
class TestKeyboardAccessRule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void arguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected"); // vendor:product:interface, or the refusal
        QTest::newRow("vendor, product, interface")
            << QStringList{"1a2c", "9d3e", "01"} << "1a2c:9d3e:01";
        // Ids are folded to lower case while parsing, so 0A comes back as 0a. The rule line then
        // writes vendor and product in upper case again.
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
        // The value ends up between quotes in a udev rule, where a quote of its own would close
        // the string early and let the rest be read as further keys.
        QTest::newRow("a quote") << QStringList{"1a2c", "9d3e", "0\""}
                                 << "interface '0\"' is not two hexadecimal digits";
        // A line break would start a second rule in the file. In the message it becomes a question
        // mark, so that the refusal itself stays on one line.
        QTest::newRow("a new line, shown as ?")
            << QStringList{"1a2c", "9d3e\nKERNEL==\"*\""}
            << "product id '9d3e?KERNEL==\"*\"' is not four hexadecimal digits";
        // udev reads match values as patterns, so a star that got through would widen the rule to
        // other vendors' devices.
        QTest::newRow("a glob") << QStringList{"1a2*", "9d3e"}
                                << "vendor id '1a2*' is not four hexadecimal digits";
        QTest::newRow("too few") << QStringList{"1a2c"} << "expected VENDOR PRODUCT [INTERFACE]";
        QTest::newRow("too many") << QStringList{"1a2c", "9d3e", "01", "02"}
                                  << "expected VENDOR PRODUCT [INTERFACE]";
    }
    // Folds success and refusal into one string, so a single column can hold either. A missing
    // interface leaves the last colon bare, as in "1a2c:9d3e:".
    void arguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        // Holds the ids only; the program's own name is not among the arguments, so the vendor is
        // the first element.
        std::vector<std::string> argv;
        for (const QString& a : arguments)
            argv.push_back(a.toStdString());
        std::string error;
        const std::optional<KeyboardIds> ids = parseHelperArguments(argv, &error);
        const QString got = ids ? QString::fromStdString(ids->vendorId + ":" + ids->productId +
                                                         ":" + ids->interface)
                                : QString::fromStdString(error);
        QCOMPARE(got, expected);
    }

    // A line only for a named interface that udev can single out; otherwise the reason and
    // the command that finds the interface once the keyboard is plugged in.
    void plan_data() {
        QTest::addColumn<QString>("interface");
        // Both enums travel through the table as int, which needs no metatype declaration, and
        // plan() casts them back.
        QTest::addColumn<int>("bus");
        QTest::addColumn<QStringList>("present"); // the keyboard's USB interfaces
        QTest::addColumn<int>("access");
        QTest::addColumn<QString>("expected"); // the line, or "refused: " and the reason
        const QStringList both{"00", "01"};
        const int seat = int(SeatAccess::Seat);
        // The same text is expected whether the keyboard is plugged in or not: the missing
        // interface is refused before its presence matters.
        const QString noInterface =
            "refused: no interface was given, and a line for every interface of keyboard "
            "1a2c:9d3e would open its typing interface too: none is written; once the keyboard "
            "is plugged in, run: korvelin --allow-keyboard 1a2c:9d3e";
        QTest::newRow("on USB, to the seat")
            << "01" << int(KeyboardBus::Usb) << both << seat << QString::fromStdString(kSeatLine);
        QTest::newRow("on USB, no seat manager")
            << "01" << int(KeyboardBus::Usb) << both << int(SeatAccess::Group)
            << QString::fromStdString(kGroupLine);
        // With no keyboard there is no list to check 01 against, so the named interface is taken
        // as given.
        QTest::newRow("not connected, interface named")
            << "01" << int(KeyboardBus::Absent) << QStringList{} << seat
            << QString::fromStdString(kSeatLine);
        QTest::newRow("not connected, no interface")
            << "" << int(KeyboardBus::Absent) << QStringList{} << seat << noInterface;
        QTest::newRow("on USB, no interface")
            << "" << int(KeyboardBus::Usb) << both << seat << noInterface;
        // Refused although an interface is named: the rule matches bInterfaceNumber, an attribute
        // that only a USB interface has, so the line could not match here.
        QTest::newRow("not on USB")
            << "01" << int(KeyboardBus::Other) << QStringList{} << seat
            << "refused: keyboard 1a2c:9d3e is not on USB, where udev cannot tell its lighting "
               "interface from its typing interface: no line is written; once it is plugged in "
               "by USB, run: korvelin --allow-keyboard 1a2c:9d3e";
        // Here the keyboard is on USB and its list is known, so 05 is compared with 00 and 01 and
        // refused, and the message shows what there is.
        QTest::newRow("an interface it does not have")
            << "05" << int(KeyboardBus::Usb) << both << seat
            << "refused: keyboard 1a2c:9d3e has no interface 05 (it has 00, 01): no line is "
               "written; run: korvelin --allow-keyboard 1a2c:9d3e (it finds the lighting "
               "interface)";
    }
    void plan() {
        QFETCH(QString, interface);
        QFETCH(int, bus);
        QFETCH(QStringList, present);
        QFETCH(int, access);
        QFETCH(QString, expected);
        KeyboardPresence presence{KeyboardBus(bus), {}};
        for (const QString& number : present)
            presence.interfaces.push_back(number.toStdString());
        const RulePlan plan =
            planRule({"1a2c", "9d3e", interface.toStdString()}, presence, SeatAccess(access));
        // On two bools != is an exclusive or: a plan carries either a line or a refusal, never
        // both and never neither.
        QVERIFY(plan.line.empty() != plan.refusal.empty());
        QCOMPARE(plan.line.empty() ? "refused: " + QString::fromStdString(plan.refusal)
                                   : QString::fromStdString(plan.line),
                 expected);
    }

    void presenceFromSysfs() {
        QTemporaryDir sys;
        const QString root = sys.path();
        const std::string r = root.toStdString();
        const KeyboardIds ids{"1a2c", "9d3e", "01"};
        // Packs the result into one string, the bus as a number and then each interface after a
        // space, so one comparison checks the bus, the interfaces and their order.
        const auto seen = [&](const std::string& at) {
            const KeyboardPresence p = findKeyboard(at, ids);
            QString text = QString::number(int(p.bus));
            for (const std::string& number : p.interfaces)
                text += " " + QString::fromStdString(number);
            return text;
        };
        // A mouse of another maker; a uhid keyboard; then the same ids on USB, two interfaces.
        makeNode(root, "hidraw0", "pci0000:00/usb1/1-1/1-1:1.0", "0003:046D:C077.0001", "00");
        QCOMPARE(seen(r), QString::number(int(KeyboardBus::Absent)));
        // The name still starts with 0003, the HID number for USB, so the name alone cannot decide
        // the bus. This keyboard has no interface number above it and has to count as Other.
        makeNode(root, "hidraw1", "virtual/misc/uhid", "0003:1A2C:9D3E.0002");
        QCOMPARE(seen(r), QString::number(int(KeyboardBus::Other)));
        // The nodes pile up in one tree and each check depends on those made before it. From here
        // the uhid keyboard and the USB one share their ids, and USB has to win. Interface 01 gets
        // the lower node number on purpose: the list is expected by interface, 00 before 01.
        makeNode(root, "hidraw2", "pci0000:00/usb1/1-2/1-2:1.1", "0003:1A2C:9D3E.0003", "01");
        makeNode(root, "hidraw3", "pci0000:00/usb1/1-2/1-2:1.0", "0003:1A2C:9D3E.0004", "00");
        QCOMPARE(seen(r), QString::number(int(KeyboardBus::Usb)) + " 00 01");
        // A tree that cannot be listed counts as no keyboard rather than as an error.
        QCOMPARE(seen(r + "/missing"), QString::number(int(KeyboardBus::Absent)));
    }

    // Goes through nothing, a plain file and a folder at the same path; only the folder means that
    // seats are managed. The file has to be removed first, as mkdir fails while the name is taken.
    void seatManager() {
        QTemporaryDir run;
        const std::string seats = run.filePath("seats").toStdString();
        QCOMPARE(seatAccessAt(seats), SeatAccess::Group);
        QVERIFY(writeFile(run.filePath("seats"), "not a folder"));
        QCOMPARE(seatAccessAt(seats), SeatAccess::Group);
        QVERIFY(QFile::remove(run.filePath("seats")));
        QVERIFY(QDir(run.path()).mkdir("seats"));
        QCOMPARE(seatAccessAt(seats), SeatAccess::Seat);
    }

    // The file after the line for interface 01 went in: lines of earlier versions rewritten,
    // everyone else's kept byte for byte.
    void addToFile_data() {
        QTest::addColumn<QByteArray>("before"); // "<none>": no file
        QTest::addColumn<int>("access");
        QTest::addColumn<QByteArray>("after");
        // Three numbers in one string: whether the line was added (0 or 1), how many lines were
        // rewritten and how many retired.
        QTest::addColumn<QString>("change"); // added rewritten retired
        const int seat = int(SeatAccess::Seat);
        const QByteArray line = bytes(kSeatLine);
        const QByteArray mouseWildcard = R"(SUBSYSTEM=="hidraw", KERNELS=="*:046D:C077.*", )"
                                         R"(TAG+="uaccess", GROUP="plugdev", MODE="0660")";
        QTest::newRow("new file") << QByteArray("<none>") << seat << bytes(kHeader) + line + "\n"
                                  << "1 0 0";
        QTest::newRow("new file, no seat manager") << QByteArray("<none>") << int(SeatAccess::Group)
                                                   << bytes(kHeader) + bytes(kGroupLine) + "\n"
                                                   << "1 0 0";
        QTest::newRow("other lines kept")
            << QByteArray("# mine\nKERNEL==\"hidraw*\", MODE=\"0600\"\n") << seat
            << "# mine\nKERNEL==\"hidraw*\", MODE=\"0600\"\n" + line + "\n"
            << "1 0 0";
        // The missing line break is supplied first; otherwise the rule would be glued to the
        // comment "# mine" and become part of it.
        QTest::newRow("no final new line")
            << QByteArray("# mine") << seat << "# mine\n" + line + "\n"
            << "1 0 0";
        // Nothing to do means that nothing changes: even the last line stays without its line
        // break.
        QTest::newRow("there already")
            << "# mine\n" + line + "\n# after" << seat << "# mine\n" + line + "\n# after"
            << "0 0 0";
        QTest::newRow("earlier line, seat manager")
            << bytes(kHeader) + bytes(kEarlierLine) + "\n# after\n"
            << seat << bytes(kHeader) + line + "\n# after\n"
            << "0 1 0";
        QTest::newRow("earlier line, no seat manager")
            << bytes(kHeader) + bytes(kEarlierLine) + "\n"
            << int(SeatAccess::Group) << bytes(kHeader) + bytes(kGroupLine) + "\n"
            << "0 1 0";
        QTest::newRow("group line once logind came") << bytes(kHeader) + bytes(kGroupLine) + "\n"
                                                     << seat << bytes(kHeader) + line + "\n"
                                                     << "0 1 0";
        // The line for 02 is brought to today's form but keeps its interface, and 01 gets a line
        // of its own: one rewritten, one added.
        QTest::newRow("earlier line of another interface")
            << bytes(kHeader) + QByteArray(bytes(kEarlierLine)).replace("\"01\"", "\"02\"") + "\n"
            << seat
            << bytes(kHeader) + QByteArray(line).replace("\"01\"", "\"02\"") + "\n" + line + "\n"
            << "1 1 0";
        // The wildcard gives way to the line for 01. It counts both as rewritten and as added,
        // since the file had no line for that interface before.
        QTest::newRow("every interface of this keyboard")
            << bytes(kHeader) + bytes(kEarlierWildcard) + "\n"
            << seat << bytes(kHeader) + line + "\n"
            << "1 1 0";
        // For a keyboard other than the one asked for, the lighting interface is not known, so its
        // wildcard cannot be narrowed. It is replaced by a comment that names the command to run,
        // and counts as retired.
        QTest::newRow("every interface of another keyboard")
            << "# mine\n" + mouseWildcard + "\n"
            << seat
            << "# mine\n# Opened every interface of keyboard 046d:c077, its typing one too; once "
               "it is plugged in, run: korvelin --allow-keyboard 046d:c077\n" +
                   line + "\n"
            << "1 0 1";
        // Rewritten, the first line equals the second, and only one of them stays. Both count as
        // rewritten and none as added, hence "0 2 0".
        QTest::newRow("the same line twice, in two forms")
            << bytes(kHeader) + bytes(kEarlierLine) + "\n" + line + "\n"
            << seat << bytes(kHeader) + line + "\n"
            << "0 2 0";
        // It matches the same keyboard as the earlier wildcard, but ends in a mode alone. A line
        // is taken for one of the helper's own only by its whole form, not by its ids.
        QTest::newRow("someone's own line that looks alike")
            << QByteArray(R"(SUBSYSTEM=="hidraw", KERNELS=="*:1A2C:9D3E.*", MODE="0666")"
                          "\n")
            << seat
            << QByteArray(R"(SUBSYSTEM=="hidraw", KERNELS=="*:1A2C:9D3E.*", MODE="0666")"
                          "\n") +
                   line + "\n"
            << "1 0 0";
    }
    void addToFile() {
        QFETCH(QByteArray, before);
        QFETCH(int, access);
        QFETCH(QByteArray, after);
        QFETCH(QString, change);
        QTemporaryDir dir;
        const QString path = dir.filePath("70-korvelin-local.rules");
        if (before != "<none>")
            QVERIFY(writeFile(path, before));
        const std::string line = ruleLine({"1a2c", "9d3e", "01"}, SeatAccess(access));
        // Starts from values the call has to overwrite: no row expects -1, and a leftover true
        // would fail the rows that expect nothing added.
        RulesChange changed{true, -1, -1};
        std::string error;
        QVERIFY2(addRuleLine(path.toStdString(), line, SeatAccess(access), &changed, &error),
                 error.c_str());
        QCOMPARE(readAll(path), after);
        QCOMPARE(QStringLiteral("%1 %2 %3")
                     .arg(int(changed.added))
                     .arg(changed.rewritten)
                     .arg(changed.retired),
                 change);
        // Qt reports the owner's bits twice, as Owner and as User (the current user), in separate
        // hex digits; the mask keeps all four groups. The expected set is mode 0644, for a new
        // file as well as a changed one.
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
        // One byte over kMaxRulesFileBytes, and all of it a comment, so only the size can be the
        // reason for the refusal.
        QTest::newRow("too large") << "large"
                                   << "is too large; it is left alone";
    }
    // In the fifo row a plain blocking open would wait for a writer and hang the test, so
    // addRuleLine has to learn the file's type without such an open.
    void refusedFiles() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath("70-korvelin-local.rules");
        const QString target = dir.filePath("elsewhere");
        // Made for every kind, though only the symlink points to it, so that the count at the end
        // is the same for all.
        QVERIFY(writeFile(target, "# someone else's\n"));
        if (kind == "symlink")
            QVERIFY(QFile::link(target, path));
        else if (kind == "folder")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0644), 0);
        else
            QVERIFY(writeFile(path, QByteArray(int(kMaxRulesFileBytes) + 1, '#')));
        // Starts as true, so a refusal has to clear it and not just leave it alone.
        RulesChange change{true, 0, 0};
        std::string error;
        QVERIFY(!addRuleLine(path.toStdString(), kSeatLine, SeatAccess::Seat, &change, &error));
        QVERIFY(!change.added);
        QCOMPARE(QString::fromStdString(error), path + " " + reason);
        QCOMPARE(readAll(target), QByteArray("# someone else's\n"));
        // QDir::System is needed for the fifo to be listed and QDir::Dirs for the folder. The two
        // entries are the target and the refused path; a third would be a temporary file left
        // behind.
        QCOMPARE(QDir(dir.path())
                     .entryList(QDir::Files | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot)
                     .size(),
                 2);
    }
};

// Runs the tests under QCoreApplication, so no display is needed. The .moc include below it is
// required because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestKeyboardAccessRule)
#include "tst_keyboardaccessrule.moc"
