// korvelin-allow-keyboard VENDOR PRODUCT [INTERFACE]
// Run as root (through pkexec): adds the udev rule line that lets the user at the seat (the
// plugdev group where no seat manager runs) open that one interface of the keyboard, then
// has udev apply it to the hidraw nodes present. Without an interface it writes nothing.
// Exit code 0 on success; otherwise 1 (2 for bad arguments) and one line on stderr.
#include "core/KeyboardAccessRule.h"

#include <cerrno>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace korvelin::access;

namespace {

int fail(int code, const std::string& reason) {
    std::fprintf(stderr, "korvelin-allow-keyboard: %s\n", reason.c_str());
    return code;
}

// udevadm from a fixed place with an empty environment: nothing of the caller's steers it.
bool runUdevadm(std::vector<std::string> arguments) {
    const char* program = nullptr;
    for (const char* candidate : {"/usr/bin/udevadm", "/bin/udevadm", "/sbin/udevadm"}) {
        if (::access(candidate, X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    if (!program)
        return false;
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program, nullptr, nullptr, argv.data(), envp) != 0)
        return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<KeyboardIds> ids =
        parseHelperArguments(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!ids)
        return fail(2, error);
    if (::geteuid() != 0)
        return fail(1, "must run as root (korvelin --allow-keyboard asks for it)");
    ::umask(022);

    // Only the interface that was named, on a keyboard udev can tell the interfaces of.
    const SeatAccess access = seatAccessAt(kSeatsDir);
    const RulePlan plan = planRule(*ids, findKeyboard("/sys", *ids), access);
    if (plan.line.empty())
        return fail(1, plan.refusal);
    RulesChange change;
    if (!addRuleLine(kRulesFile, plan.line, access, &change, &error))
        return fail(1, error);
    if (!runUdevadm({"control", "--reload"}) ||
        !runUdevadm({"trigger", "--settle", "--action=change", "--subsystem-match=hidraw"}))
        return fail(1, std::string("the rule is in ") + kRulesFile +
                           ", but udev could not apply it; plug the keyboard in again");
    const std::string which = ids->vendorId + ":" + ids->productId;
    if (access == SeatAccess::Seat)
        std::printf("Keyboard %s may be opened by the user at the seat: interface %s only.\n",
                    which.c_str(), ids->interface.c_str());
    else
        std::printf("Keyboard %s may be opened by the members of plugdev: interface %s only "
                    "(no seat manager runs here: there is no %s).\n",
                    which.c_str(), ids->interface.c_str(), kSeatsDir);
    if (change.rewritten > 0)
        std::printf("%d line(s) of an earlier version in %s now read as this one does.\n",
                    change.rewritten, kRulesFile);
    if (change.retired > 0)
        std::printf("%d line(s) in %s that opened every interface of a keyboard are now "
                    "comments that name the command to run instead.\n",
                    change.retired, kRulesFile);
    if (!change.added)
        std::printf("The rule was in %s already.\n", kRulesFile);
    return 0;
}
