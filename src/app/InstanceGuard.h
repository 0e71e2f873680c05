#pragma once

#include <QString>

namespace korvelin {

// True when this process may run; it then owns `name` for the rest of its life.
bool singleInstanceGuard(const QString& name);

} // namespace korvelin
