/*
 * Registers the Qt resources from outside the namespace, as Q_INIT_RESOURCE requires.
 */
#include "core/AppConstants.h"

#include <QtGlobal>

static void initQrc() {
    Q_INIT_RESOURCE(resources);
}

namespace korvelin {

void initResources() {
    initQrc();
}

} // namespace korvelin
