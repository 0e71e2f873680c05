#pragma once

#include <QString>

namespace korvelin {

// Makes `path` when it is missing: the folders above it as usual, the folder itself with mode
// 0700, so that what Korvelin keeps there (the log, URL records, settings) is the user's
// alone. A folder that is already there is left as it is. True when `path` is a folder.
bool makePrivateFolder(const QString& path);

} // namespace korvelin
