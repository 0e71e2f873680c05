#include "app/QuitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace korvelin {

namespace {
int g_pipe[2] = {-1, -1};
// A closed terminal (SIGHUP) ends the program as Ctrl-C does, with its folders cleaned up;
// SIGQUIT and the rest keep their default actions.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = int(std::size(kSignals));
bool g_caught[kSignalCount] = {};

void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void restoreDefaults() {
    for (int i = 0; i < kSignalCount; ++i) {
        if (g_caught[i])
            std::signal(kSignals[i], SIG_DFL);
        g_caught[i] = false;
    }
}

// Started through nohup: SIGHUP is ignored on purpose and stays so.
bool keepIgnored(int signal) {
    struct sigaction current = {};
    return signal == SIGHUP && sigaction(signal, nullptr, &current) == 0 &&
           current.sa_handler == SIG_IGN;
}
} // namespace

QuitSignals::QuitSignals(Quit quit, QObject* parent) : QObject(parent), m_quit(std::move(quit)) {
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::onSignalByte);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; ++i) {
        if (!keepIgnored(kSignals[i]))
            g_caught[i] = sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

QuitSignals::~QuitSignals() {
    if (!m_notifier)
        return;
    restoreDefaults();
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::onSignalByte() {
    char bytes[16];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    // Asked once; a second Ctrl-C during a slow wind-down ends the process outright.
    restoreDefaults();
    if (m_quit)
        m_quit(0);
    else
        QCoreApplication::exit(0);
}

} // namespace korvelin
