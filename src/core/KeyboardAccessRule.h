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

// Who the line opens the node to. Where logind manages seats, the user at the seat alone
// (TAG+="uaccess"); without a seat manager that tag does nothing, and the group is the way.
enum class SeatAccess { Seat, Group };
inline constexpr const char* kSeatsDir = "/run/systemd/seats";
SeatAccess seatAccessAt(const std::string& seatsDir);

// Where the keyboard with these ids sits, read from sysfs (`sysfsRoot` is "/sys"), and the
// numbers of its USB interfaces that have a hidraw node (sorted, as sysfs spells them).
enum class KeyboardBus { Absent, Usb, Other };
struct KeyboardPresence {
    KeyboardBus bus = KeyboardBus::Absent;
    std::vector<std::string> interfaces;
};
KeyboardPresence findKeyboard(const std::string& sysfsRoot, const KeyboardIds& ids);

// The line for one USB interface of the keyboard (`ids.interface` is not empty).
std::string ruleLine(const KeyboardIds& ids, SeatAccess access);

// The line to write, or why none is: a line is written only for an interface that is
// named, on a keyboard that is on USB or not connected. A line for every interface would
// open the typing interface too; udev tells the interfaces apart only on USB.
struct RulePlan {
    std::string line;
    std::string refusal; // one line, with the command to run; empty when `line` is set
};
RulePlan planRule(const KeyboardIds& ids, const KeyboardPresence& presence, SeatAccess access);

// What merging did to the file's lines.
struct RulesChange {
    bool added = false; // the line was not there and is now
    int rewritten = 0;  // lines of ours in an earlier or the other access form, now in `access`
    int retired = 0;    // lines for every interface of another keyboard, now a comment
};

// `existing` with `line` added once. Lines that Korvelin wrote before are brought to the
// current form: an interface line gets `access`; a line for every interface of a keyboard
// goes (this keyboard's) or becomes a comment with the command that replaces it. Every other
// line is kept as it is.
std::string mergedRules(const std::string& existing, const std::string& line, SeatAccess access,
                        RulesChange* change);

// Merges `line` into the rules file at `path`: a regular file or none (a symlink or anything
// else is refused), replaced atomically with mode 0644 when anything changed.
bool addRuleLine(const std::string& path, const std::string& line, SeatAccess access,
                 RulesChange* change, std::string* error);

} // namespace korvelin::access
