#pragma once

#include <QString>

namespace korvelin {

// What the published version file says ("plugData" section of an INI file, UTF-8).
struct VersionFile {
    bool readable = false;
    QString version;   // "plugData/Tovix_version", dotted ("1.0.0.6")
    QString exeUrl;    // "plugData/TovixExe_Path"
    QString sha256;    // "plugData/TovixExe_Sha256", hex; empty when not published
    QString signature; // "plugData/TovixExe_Signature", the program's Ed25519 signature, base64
};

// Reads the version file at `path`; `readable` is false for a missing or unreadable file.
// Lines the INI reader cannot make sense of are skipped; the keys on the others are read.
// Needs no application object.
VersionFile readVersionFile(const QString& path);

// The digits of a dotted version read as one whole number ("1.0.0.10" -> 10010); text that
// is not a number reads as 0.
qint64 versionNumber(const QString& dotted);

// Whether `text` is a dotted version of digits ("1.0.0.6", "2"); empty or other text is not.
bool isVersionText(const QString& text);

// Whether `remote` is newer than `local` by that whole-number comparison.
bool isNewerVersion(const QString& remote, const QString& local);

} // namespace korvelin
