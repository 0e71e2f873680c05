// The version file the update check downloads: the INI reader and the version comparison
// that decides whether an update is offered.
#include "FuzzInput.h"

#include "update/VersionFile.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = fuzzing::writeScratchFile(bytes, ".ini");
    const korvelin::VersionFile file = korvelin::readVersionFile(path);
    QFile::remove(path);
    // The comparison is a strict order whatever the file says: a version is never newer
    // than itself, and never newer and older at once.
    const QString local = QStringLiteral("1.0.0.5");
    if (korvelin::isNewerVersion(file.version, file.version))
        __builtin_trap();
    if (korvelin::isNewerVersion(file.version, local) &&
        korvelin::isNewerVersion(local, file.version))
        __builtin_trap();
    return 0;
}
