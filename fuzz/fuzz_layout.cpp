// Layout files in the built-in INI format: every section and entry the effects read, the
// supported effect list, and single key-list texts.
#include "FuzzInput.h"

#include "device/DeviceLayout.h"

#include <QFile>

namespace {

// Every key offset a reader hands out must be safe to write into a frame.
void checkList(const korvelin::LayoutKeyList& list) {
    for (const qint16 offset : list)
        if (offset != korvelin::kNoKey && !korvelin::isKeyOffsetInFrame(offset))
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    checkList(korvelin::parseKeyList(QString::fromUtf8(bytes)));

    const QString path = fuzzing::writeScratchFile(bytes, ".ini");
    {
        const korvelin::DeviceLayout layout = korvelin::DeviceLayout::fromPath(path);
        if (layout.isOpen()) {
            (void)layout.effectTypes();
            QStringList sections = layout.settings()->childGroups();
            sections << QStringLiteral("Key_Columns") << QStringLiteral("Key_Rows")
                     << QStringLiteral("Blooming_passion");
            for (const QString& section : std::as_const(sections)) {
                const int count = layout.entryCount(section);
                if (count < 0 || count > korvelin::kMaxLayoutEntries)
                    __builtin_trap();
                for (const korvelin::LayoutKeyList& list : layout.keyLists(section))
                    checkList(list);
                for (const korvelin::LayoutGrouping& pattern : layout.keyPatterns(section))
                    for (const korvelin::LayoutKeyList& list : pattern)
                        checkList(list);
            }
        }
    }
    QFile::remove(path);
    return 0;
}
