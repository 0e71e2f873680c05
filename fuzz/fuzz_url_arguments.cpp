// The command-line arguments a browser hands over with a qelpc-tovix link: the rules that pick
// the URL among them.
#include "FuzzInput.h"

#include "app/QUrlSchemeHandler.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NUL-separated arguments, read as UTF-8 the way the program reads its own.
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QStringList arguments;
    for (const QByteArray& part : bytes.split('\0'))
        arguments << QString::fromUtf8(part);
    const QString candidate = korvelin::firstUrlCandidate(arguments);
    const int index = korvelin::firstValidUrlIndex(arguments);
    // The URL taken is always a candidate, and there is none without a candidate.
    if (index >= 0 && !korvelin::isUrlCandidate(arguments.at(index)))
        __builtin_trap();
    if (index >= 0 && candidate.isEmpty())
        __builtin_trap();
    return 0;
}
