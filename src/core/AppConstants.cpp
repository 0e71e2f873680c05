#include "core/AppConstants.h"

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
    // The log is written line by line and closed each time, so nothing is lost here (the
    // owner of the settings finishes their writes first). Skipping static destructors avoids
    // tearing down objects other threads still use.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exitCode);
}

} // namespace korvelin
