#pragma once

#include <QString>

namespace korvelin {

// Makes `path` when it is missing: the folders above it as usual, the folder itself with mode
// 0700, so that what Korvelin keeps there (the log, URL records, settings) is the user's
// alone. A folder that is already there and is the user's own loses the group's and others'
// bits (an older version made it 0755); anyone else's is left as it is. True when `path` is
// a folder.
bool makePrivateFolder(const QString& path);

} // namespace korvelin
