#include "core/AppConstants.h"

#include "core/Settings.h"

#include <QtGlobal>
#include <cstdio>
#include <unistd.h>

static void initQrc() {
    Q_INIT_RESOURCE(resources);
}

namespace korvelin {

void initResources() {
    initQrc();
}

void terminateProcess(int exitCode) {
    // The log is written line by line and closed each time, so nothing is lost here; the
    // settings written last get their turn. Skipping static destructors avoids tearing down
    // objects other threads still use.
    finishSettingsWrites();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exitCode);
}

} // namespace korvelin
