// Request heads on the control port: where a head ends, its request line and header lines,
// and what the port makes of it (WebSocket, page, not found).
#include "FuzzInput.h"

#include "server/RequestHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype length = korvelin::requestHeadLength(bytes);
    if (length < 0)
        return 0;
    if (length > bytes.size() || !bytes.first(length).endsWith("\r\n\r\n"))
        __builtin_trap();
    const std::optional<korvelin::RequestHead> head =
        korvelin::parseRequestHead(QByteArrayView(bytes).first(length));
    if (!head)
        return 0;
    if (head->method.isEmpty() || head->target.isEmpty() || head->method.contains(' ') ||
        head->target.contains(' '))
        __builtin_trap();
    for (const auto& [name, value] : head->fields) {
        // Names are lower case and never hold a line end; nor do values.
        if (name.isEmpty() || name != name.toLower() || name.contains('\n') ||
            value.contains("\r\n"))
            __builtin_trap();
    }
    const korvelin::RequestKind kind = korvelin::classifyRequest(*head);
    if (kind == korvelin::RequestKind::Page && head->method != "GET")
        __builtin_trap();
    return 0;
}
