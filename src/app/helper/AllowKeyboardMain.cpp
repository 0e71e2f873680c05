// korvelin-allow-keyboard VENDOR PRODUCT [INTERFACE]
// Run as root (through pkexec): adds the udev rule line that lets the desktop user open the
// keyboard's lighting interface, then has udev apply it to the hidraw nodes present.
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

    const KeyboardBus bus = findKeyboardBus("/sys", *ids);
    const std::string line = ruleLine(*ids, bus);
    bool added = false;
    if (!addRuleLine(kRulesFile, line, &added, &error))
        return fail(1, error);
    if (!runUdevadm({"control", "--reload"}) ||
        !runUdevadm({"trigger", "--settle", "--action=change", "--subsystem-match=hidraw"}))
        return fail(1, std::string("the rule is in ") + kRulesFile +
                           ", but udev could not apply it; plug the keyboard in again");
    const std::string which = ids->vendorId + ":" + ids->productId;
    if (ids->interface.empty() || bus == KeyboardBus::Other)
        std::printf("Keyboard %s may be opened by the desktop user: every interface of it "
                    "(%s).\n",
                    which.c_str(),
                    ids->interface.empty() ? "no interface was given" : "it is not on USB");
    else
        std::printf("Keyboard %s may be opened by the desktop user: interface %s.\n", which.c_str(),
                    ids->interface.c_str());
    if (!added)
        std::printf("The rule was in %s already.\n", kRulesFile);
    return 0;
}
