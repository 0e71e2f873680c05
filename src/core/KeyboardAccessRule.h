#pragma once
// The udev rule line that lets the desktop user open one keyboard's lighting interface, and
// the rules file that keeps those lines. Plain C++ without Qt: the privileged helper that
// writes /etc/udev/rules.d links only this.

#include <optional>
#include <string>
#include <vector>

namespace korvelin::access {

inline constexpr const char* kRulesFile = "/etc/udev/rules.d/70-korvelin-local.rules";
// A rules file larger than this was not written by us; it is left alone.
inline constexpr std::size_t kMaxRulesFileBytes = 256 * 1024;

struct KeyboardIds {
    std::string vendorId;  // four lower-case hex digits
    std::string productId; // four lower-case hex digits
    std::string interface; // two lower-case hex digits, as sysfs spells bInterfaceNumber; or empty
};

// The helper's arguments: VENDOR PRODUCT [INTERFACE], each exactly four (interface: two)
// hexadecimal digits, either case. Anything else is refused with a one-line reason.
std::optional<KeyboardIds> parseHelperArguments(const std::vector<std::string>& arguments,
                                                std::string* error);

// Where the keyboard with these ids sits, read from sysfs (`sysfsRoot` is "/sys").
enum class KeyboardBus { Absent, Usb, Other };
KeyboardBus findKeyboardBus(const std::string& sysfsRoot, const KeyboardIds& ids);

// The rule line for the keyboard. With an interface, on USB or absent: only that interface
// (its boot-keyboard interface carries what the user types and stays root's). Without one,
// or on a bus without interfaces (uhid, Bluetooth): every HID device with these ids.
std::string ruleLine(const KeyboardIds& ids, KeyboardBus bus);

// `existing` with `line` added once; the lines there are kept as they are.
std::string mergedRules(const std::string& existing, const std::string& line);

// Adds `line` to the rules file at `path`: a regular file or none (a symlink or anything
// else is refused), replaced atomically with mode 0644. True on success, also when the
// line was there already (`added` tells).
bool addRuleLine(const std::string& path, const std::string& line, bool* added, std::string* error);

} // namespace korvelin::access
