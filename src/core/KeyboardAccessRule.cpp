/*
 * Builds the udev rule that gives the desktop user access to one interface of a keyboard, and
 * merges it into a rules file. The arguments are checked and lowercased first, sysfs then tells
 * which interfaces the keyboard has, and planRule() yields either a rule line or the reason for
 * none. A line goes through addRuleLine(), which reads the file, lets mergedRules() work out the
 * new text and replaces the file only if that text differs. The rule's wording is shared between
 * ruleLine(), accessKeys() and the patterns in mergedRules(), so they have to change together.
 */
#include "core/KeyboardAccessRule.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelin::access {

namespace {

// The exact length and the digit check together keep quotes, wildcards and line breaks out of a
// rule built from the arguments.
bool hexDigits(const std::string& text, std::size_t count) {
    return text.size() == count && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isxdigit(c) != 0;
           });
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What the argument looks like in a message: printable and short, whatever it holds.
std::string shown(const std::string& argument) {
    std::string out;
    for (unsigned char c : argument.substr(0, 32))
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

// The first line of a small sysfs attribute; empty when it cannot be read.
std::string firstLineOf(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO. A single read follows, so
    // anything past 64 bytes is cut off.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    return text.substr(0, text.find('\n'));
}

// The uaccess tag lets logind grant the device to the user at the active seat; the other form
// serves systems without seats through group membership. Both texts also appear in the
// interfaceLine pattern of mergedRules(), which would no longer recognise lines written with a
// different wording.
std::string accessKeys(SeatAccess access) {
    return access == SeatAccess::Seat ? R"(TAG+="uaccess")" : R"(GROUP="plugdev", MODE="0660")";
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// write() may take only part of the data, so the loop continues from what was accepted and retries
// after a signal.
bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Sets the error only on failure. With two arguments the interface stays empty, which planRule()
// answers with a reason instead of a line. Lowercasing makes 04AB and 04ab the same keyboard in
// later comparisons.
std::optional<KeyboardIds> parseHelperArguments(const std::vector<std::string>& arguments,
                                                std::string* error) {
    if (arguments.size() != 2 && arguments.size() != 3) {
        *error = "expected VENDOR PRODUCT [INTERFACE]";
        return std::nullopt;
    }
    if (!hexDigits(arguments[0], 4)) {
        *error = "vendor id '" + shown(arguments[0]) + "' is not four hexadecimal digits";
        return std::nullopt;
    }
    if (!hexDigits(arguments[1], 4)) {
        *error = "product id '" + shown(arguments[1]) + "' is not four hexadecimal digits";
        return std::nullopt;
    }
    if (arguments.size() == 3 && !hexDigits(arguments[2], 2)) {
        *error = "interface '" + shown(arguments[2]) + "' is not two hexadecimal digits";
        return std::nullopt;
    }
    KeyboardIds ids;
    ids.vendorId = lower(arguments[0]);
    ids.productId = lower(arguments[1]);
    if (arguments.size() == 3)
        ids.interface = lower(arguments[2]);
    return ids;
}

// Anything but an existing directory, including a failed stat, selects the group form.
SeatAccess seatAccessAt(const std::string& seatsDir) {
    struct stat info {};
    return ::stat(seatsDir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? SeatAccess::Seat
                                                                         : SeatAccess::Group;
}

// An unreadable class folder gives the same result as an unplugged keyboard: Absent, with no
// interfaces.
KeyboardPresence findKeyboard(const std::string& sysfsRoot, const KeyboardIds& ids) {
    KeyboardPresence presence;
    const std::string classDir = sysfsRoot + "/class/hidraw";
    DIR* dir = ::opendir(classDir.c_str());
    if (!dir)
        return presence;
    // The HID device is named BUS:VENDOR:PRODUCT.SEQ in upper-case hex.
    std::string wanted(1, ':');
    wanted += upper(ids.vendorId);
    wanted += ':';
    wanted += upper(ids.productId);
    wanted += '.';
    bool usb = false;
    bool other = false;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0)
            continue;
        char resolved[PATH_MAX];
        const std::string link = classDir + "/" + entry->d_name + "/device";
        // The device entry is a symbolic link; only its resolved path has the HID device's name at
        // the end and its real parent before it.
        if (!::realpath(link.c_str(), resolved))
            continue;
        const std::string hidDevice = resolved;
        const std::string name = hidDevice.substr(hidDevice.rfind('/') + 1);
        // In 0003:04AB:12CD.0005 the bus takes the first four characters, so the wanted text
        // :04AB:12CD. has to begin at position 4.
        if (name.size() < 5 || upper(name).find(wanted) != 4)
            continue;
        // A USB HID device's parent is the USB interface, which has bInterfaceNumber.
        const std::string parent = hidDevice.substr(0, hidDevice.rfind('/'));
        const std::string number = lower(firstLineOf(parent + "/bInterfaceNumber"));
        if (!hexDigits(number, 2)) {
            other = true;
            continue;
        }
        // One USB match outweighs any number of matches on other buses when the result is chosen
        // below.
        usb = true;
        // Several hidraw nodes can belong to one interface, which is listed once.
        if (std::find(presence.interfaces.begin(), presence.interfaces.end(), number) ==
            presence.interfaces.end())
            presence.interfaces.push_back(number);
    }
    ::closedir(dir);
    std::sort(presence.interfaces.begin(), presence.interfaces.end());
    presence.bus = usb ? KeyboardBus::Usb : other ? KeyboardBus::Other : KeyboardBus::Absent;
    return presence;
}

// For vendor 04ab, product 12cd, interface 01 and seat access this gives SUBSYSTEM=="hidraw",
// ATTRS{bInterfaceNumber}=="01", ATTRS{modalias}=="usb:v04ABp12CDd*", TAG+="uaccess". The ids are
// in upper case because modalias has them so and udev compares case-sensitively. The interface
// must not be empty; planRule() sees to that.
std::string ruleLine(const KeyboardIds& ids, SeatAccess access) {
    // udev matches the ATTRS of one rule on one parent: the interface carries both
    // bInterfaceNumber and the ids (in its modalias), the USB device only the ids.
    return R"(SUBSYSTEM=="hidraw", ATTRS{bInterfaceNumber}==")" + ids.interface +
           R"(", ATTRS{modalias}=="usb:v)" + upper(ids.vendorId) + "p" + upper(ids.productId) +
           R"(d*", )" + accessKeys(access);
}

// Exactly one part of the result is filled: the line or the reason. An absent keyboard still gets
// its line, since there is nothing to check the interface against.
RulePlan planRule(const KeyboardIds& ids, const KeyboardPresence& presence, SeatAccess access) {
    const std::string which = ids.vendorId + ":" + ids.productId;
    const std::string command = "korvelin --allow-keyboard " + which;
    if (ids.interface.empty())
        return {{},
                "no interface was given, and a line for every interface of keyboard " + which +
                    " would open its typing interface too: none is written; once the keyboard "
                    "is plugged in, run: " +
                    command};
    if (presence.bus == KeyboardBus::Other)
        return {{},
                "keyboard " + which +
                    " is not on USB, where udev cannot tell its lighting interface from its "
                    "typing interface: no line is written; once it is plugged in by USB, run: " +
                    command};
    if (presence.bus == KeyboardBus::Usb &&
        std::find(presence.interfaces.begin(), presence.interfaces.end(), ids.interface) ==
            presence.interfaces.end()) {
        std::string present;
        for (const std::string& number : presence.interfaces)
            present += (present.empty() ? "" : ", ") + number;
        return {{},
                "keyboard " + which + " has no interface " + ids.interface + " (it has " + present +
                    "): no line is written; run: " + command +
                    " (it finds the lighting interface)"};
    }
    return {ruleLine(ids, access), {}};
}

// Returns the existing text unchanged when nothing needs doing, which addRuleLine() relies on to
// skip the write. Lines that match neither pattern in full are kept as they are and in their
// order.
std::string mergedRules(const std::string& existing, const std::string& line, SeatAccess access,
                        RulesChange* change) {
    *change = {};
    // The lines earlier versions wrote: an interface with the seat and the group, and every
    // interface of a keyboard; and the interface line in either of today's forms.
    static const std::regex interfaceLine(
        R"re(SUBSYSTEM=="hidraw", ATTRS\{bInterfaceNumber\}=="([0-9A-Fa-f]{2})", )re"
        R"re(ATTRS\{modalias\}=="usb:v([0-9A-Fa-f]{4})p([0-9A-Fa-f]{4})d\*", )re"
        R"re((TAG\+="uaccess", GROUP="plugdev", MODE="0660"|TAG\+="uaccess"|)re"
        R"re(GROUP="plugdev", MODE="0660"))re");
    static const std::regex everyInterface(
        R"re(SUBSYSTEM=="hidraw", KERNELS=="\*:([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})\.\*", )re"
        R"re(TAG\+="uaccess", GROUP="plugdev", MODE="0660")re");
    std::smatch m;
    std::string lineKeyboard;
    // Groups 1 to 3 are interface, vendor and product, giving a key such as 04ab:12cd. If the line
    // does not match, the key stays empty and equals no keyboard found in the file.
    if (std::regex_match(line, m, interfaceLine))
        lineKeyboard = lower(m[2].str() + ":" + m[3].str());

    std::vector<std::string> kept;
    bool present = false;
    std::istringstream lines(existing);
    for (std::string text; std::getline(lines, text);) {
        if (std::regex_match(text, m, interfaceLine)) {
            // Each recognised line is rebuilt for the current kind of access, whichever keyboard
            // it names. A line with both the tag and the group, for example, keeps only the tag
            // under seat access.
            const std::string current =
                ruleLine({lower(m[2].str()), lower(m[3].str()), lower(m[1].str())}, access);
            // Compared after rebuilding, so two old spellings of one rule count as duplicates. The
            // second is dropped and counted as rewritten.
            const bool twice = std::find(kept.begin(), kept.end(), current) != kept.end();
            if (current != text || twice)
                ++change->rewritten;
            if (!twice)
                kept.push_back(current);
            present = present || current == line;
        } else if (std::regex_match(text, m, everyInterface)) {
            const std::string keyboard = lower(m[1].str() + ":" + m[2].str());
            if (keyboard == lineKeyboard) {
                ++change->rewritten; // the line for one interface takes its place
                continue;
            }
            // No interface is known for this other keyboard, so its line becomes a comment rather
            // than a narrower rule. The comment matches neither pattern, so a later run leaves it
            // alone.
            ++change->retired;
            kept.push_back("# Opened every interface of keyboard " + keyboard +
                           ", its typing one too; once it is plugged in, run: korvelin "
                           "--allow-keyboard " +
                           keyboard);
        } else {
            kept.push_back(text);
        }
    }
    // The rebuilt text would differ from a file lacking its final newline, so the original is
    // returned to avoid a needless write.
    if (present && change->rewritten == 0 && change->retired == 0)
        return existing;
    if (!present) {
        if (existing.empty())
            kept.push_back("# Keyboards whose lighting the desktop user may drive "
                           "(korvelin --allow-keyboard).");
        kept.push_back(line);
        change->added = true;
    }
    std::string merged;
    for (const std::string& text : kept)
        merged += text + '\n';
    return merged;
}

// Returns true without touching the file when the line is already there in its current form; the
// change then stays empty.
bool addRuleLine(const std::string& path, const std::string& line, SeatAccess access,
                 RulesChange* change, std::string* error) {
    *change = {};
    std::string existing;
    // A missing file counts as empty. O_NOFOLLOW makes a symbolic link fail with ELOOP, and
    // O_NONBLOCK keeps a FIFO from blocking the open before its type can be checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        *error = path + (errno == ELOOP ? " is a symbolic link; it is left alone"
                                        : ": " + errnoText(errno));
        return false;
    }
    if (fd >= 0) {
        // Checked on the open descriptor, not the path, so the answer is about the very file that
        // is read next.
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            *error = path + " is not a regular file; it is left alone";
            return false;
        }
        if (static_cast<std::size_t>(info.st_size) > kMaxRulesFileBytes) {
            ::close(fd);
            *error = path + " is too large; it is left alone";
            return false;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = path + ": " + errnoText(errno);
                ::close(fd);
                return false;
            }
            if (n == 0)
                break;
            existing.append(buffer, static_cast<std::size_t>(n));
            // The size from fstat is only a snapshot; the file may grow while it is read, so the
            // limit is applied to the bytes received too.
            if (existing.size() > kMaxRulesFileBytes) {
                ::close(fd);
                *error = path + " is too large; it is left alone";
                return false;
            }
        }
        ::close(fd);
    }

    // Kept apart from the caller's copy until the rename has succeeded, so a failed write reports
    // no change.
    RulesChange changed;
    const std::string merged = mergedRules(existing, line, access, &changed);
    if (merged == existing)
        return true;

    // A file beside it, renamed over it: udev never reads half a file.
    std::string temporary = path + ".XXXXXX";
    // mkstemp() replaces the X's in place and creates the file in the same folder, as rename()
    // cannot cross file systems. The random ending also means udev, which reads only names ending
    // in .rules, ignores it meanwhile.
    const int out = ::mkstemp(temporary.data());
    if (out < 0) {
        *error = path + ": " + errnoText(errno);
        return false;
    }
    // mkstemp() creates the file for its owner alone, hence the wider mode. The data is synced
    // before the rename so that the final name cannot point to unwritten contents after a crash.
    const bool written = ::fchmod(out, 0644) == 0 && writeAll(out, merged) && ::fsync(out) == 0;
    // Saved at once because close() may overwrite errno.
    const int writeError = errno;
    ::close(out);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": " + errnoText(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable; failure here is ignored, as the new file
    // is already in place. For a path without a slash, rfind() gives npos, adding 1 wraps to 0,
    // and the empty folder is opened as the current directory.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (const int dirFd =
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    *change = changed;
    return true;
}

} // namespace korvelin::access
