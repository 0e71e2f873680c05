/*
 * Builds the udev rule for one keyboard and merges it into a rules file. The ids go from
 * parseHelperArguments() to findKeyboardBus(), whose answer decides which match ruleLine() writes;
 * addRuleLine() then puts that line into the file by way of mergedRules(). The functions share no
 * state, so the caller carries the results along. The ids are pasted into the rule text without
 * escaping, so they must have passed the hex check first.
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
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelin::access {

namespace {

// The exact length and the digit test together keep quotes, blanks and line breaks out of the rule
// text.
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

std::string errnoText(int error) {
    return std::strerror(error);
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // Interrupted before a byte was written: try again. A short write just advances `done`,
        // and a return of 0 counts as failure so that the loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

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
    // Left empty without a third argument, which makes ruleLine() match by ids alone.
    if (arguments.size() == 3)
        ids.interface = lower(arguments[2]);
    return ids;
}

KeyboardBus findKeyboardBus(const std::string& sysfsRoot, const KeyboardIds& ids) {
    const std::string classDir = sysfsRoot + "/class/hidraw";
    DIR* dir = ::opendir(classDir.c_str());
    if (!dir)
        return KeyboardBus::Absent;
    // The HID device is named BUS:VENDOR:PRODUCT.SEQ in upper-case hex.
    std::string wanted(1, ':');
    // For ids 1a2b and 3c4d this becomes ":1A2B:3C4D.". The closing dot ties the match to the end
    // of the product id.
    wanted += upper(ids.vendorId);
    wanted += ':';
    wanted += upper(ids.productId);
    wanted += '.';
    KeyboardBus found = KeyboardBus::Absent;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0)
            continue;
        char resolved[PATH_MAX];
        const std::string link = classDir + "/" + entry->d_name + "/device";
        // The link leads to the HID device's own folder, whose last path component is the name
        // compared below. An entry that cannot be resolved, such as one just unplugged, is passed
        // over.
        if (!::realpath(link.c_str(), resolved))
            continue;
        const std::string hidDevice = resolved;
        const std::string name = hidDevice.substr(hidDevice.rfind('/') + 1);
        // In "0003:1A2B:3C4D.0001" the four bus digits put the first colon at index 4; a match
        // anywhere else is not vendor and product.
        if (name.size() < 5 || upper(name).find(wanted) != 4)
            continue;
        // A USB HID device's parent is the USB interface, which has bInterfaceNumber.
        const std::string parent = hidDevice.substr(0, hidDevice.rfind('/'));
        struct stat info {};
        if (::stat((parent + "/bInterfaceNumber").c_str(), &info) == 0) {
            // USB ends the search, while Other is only kept until a USB match turns up, so the
            // answer does not depend on the order of the folder entries.
            found = KeyboardBus::Usb;
            break;
        }
        found = KeyboardBus::Other;
    }
    ::closedir(dir);
    return found;
}

std::string ruleLine(const KeyboardIds& ids, KeyboardBus bus) {
    const std::string access = R"(TAG+="uaccess", GROUP="plugdev", MODE="0660")";
    // For ids 1a2b and 3c4d with interface 01 this matches bInterfaceNumber "01" and modalias
    // "usb:v1A2Bp3C4Dd*". The "d" begins the next modalias field, and the star accepts whatever
    // follows it.
    if (!ids.interface.empty() && bus != KeyboardBus::Other) {
        // udev matches the ATTRS of one rule on one parent: the interface carries both
        // bInterfaceNumber and the ids (in its modalias), the USB device only the ids.
        return R"(SUBSYSTEM=="hidraw", ATTRS{bInterfaceNumber}==")" + ids.interface +
               R"(", ATTRS{modalias}=="usb:v)" + upper(ids.vendorId) + "p" + upper(ids.productId) +
               R"(d*", )" + access;
    }
    // KERNELS compares the names of the parent devices too, so "*:1A2B:3C4D.*" finds the HID
    // device above the hidraw node, whatever its bus and sequence number.
    return R"(SUBSYSTEM=="hidraw", KERNELS=="*:)" + upper(ids.vendorId) + ":" +
           upper(ids.productId) + R"(.*", )" + access;
}

std::string mergedRules(const std::string& existing, const std::string& line) {
    std::istringstream lines(existing);
    for (std::string present; std::getline(lines, present);) {
        // The whole line must be equal; one that differs only in spacing counts as another rule.
        // Handing back the same text is how addRuleLine() learns that nothing needs writing.
        if (present == line)
            return existing;
    }
    std::string merged = existing;
    // The heading goes only into an empty file. In any other, a missing final line break is added
    // first, or the new rule would run into the last line.
    if (merged.empty())
        merged = "# Keyboards whose lighting the desktop user may drive "
                 "(korvelin --allow-keyboard).\n";
    else if (merged.back() != '\n')
        merged += '\n';
    return merged + line + '\n';
}

bool addRuleLine(const std::string& path, const std::string& line, bool* added,
                 std::string* error) {
    *added = false;
    std::string existing;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO from holding
    // up the open before its type is checked. A missing file is no error: `existing` stays empty.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        *error = path + (errno == ELOOP ? " is a symbolic link; it is left alone"
                                        : ": " + errnoText(errno));
        return false;
    }
    if (fd >= 0) {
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
            // Counted again while reading, as the file can grow after fstat.
            if (existing.size() > kMaxRulesFileBytes) {
                ::close(fd);
                *error = path + " is too large; it is left alone";
                return false;
            }
        }
        ::close(fd);
    }

    const std::string merged = mergedRules(existing, line);
    if (merged == existing)
        return true;

    // A file beside it, renamed over it: udev never reads half a file.
    std::string temporary = path + ".XXXXXX";
    // mkstemp creates a new file under a unique name. It lies in the same folder because rename
    // cannot cross file systems.
    const int out = ::mkstemp(temporary.data());
    if (out < 0) {
        *error = path + ": " + errnoText(errno);
        return false;
    }
    // Mode and contents are complete and synced before the rename, so the final name never stands
    // for unwritten data. fchmod is needed because mkstemp creates the file with mode 0600.
    const bool written = ::fchmod(out, 0644) == 0 && writeAll(out, merged) && ::fsync(out) == 0;
    // Kept before close, which may change errno. If writing succeeded, the message uses the errno
    // of the rename instead.
    const int writeError = errno;
    ::close(out);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": " + errnoText(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. A path without a slash
    // gives an empty folder, hence ".". A failure here does not change the result, as the new file
    // is already in place.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (const int dirFd =
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    *added = true;
    return true;
}

} // namespace korvelin::access
