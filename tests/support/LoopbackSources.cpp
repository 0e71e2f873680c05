/*
 * Creates one of two loopback sources and reads values through its concrete type. Each query hands
 * a generic lambda to one dispatch helper, which finds that type at run time, so the two classes
 * need only share member names.
 */
#include "LoopbackSources.h"

// Built only with libpulse, as the tests that use it.
#if KORVELIN_WITH_PULSE

#if KORVELIN_WITH_PIPEWIRE
#include "audio/source/PipeWireLoopbackSource.h"
#endif
#include "audio/source/PulseLoopbackSource.h"

namespace testsupport {

using korvelin::LoopbackSource;
using korvelin::PulseLoopbackSource;

namespace {
// Calls `ask` with the concrete source.
template <typename Ask> auto ask(LoopbackSource& source, Ask ask) {
#if KORVELIN_WITH_PIPEWIRE
    if (auto* native = dynamic_cast<korvelin::PipeWireLoopbackSource*>(&source))
        return ask(*native);
#endif
    // The cast is unchecked: a source of a third type would need its own test above this line.
    return ask(static_cast<PulseLoopbackSource&>(source));
}
} // namespace

std::unique_ptr<LoopbackSource> makeLoopbackSource(bool native) {
#if KORVELIN_WITH_PIPEWIRE
    if (native)
        return std::make_unique<korvelin::PipeWireLoopbackSource>();
#else
    Q_UNUSED(native);
#endif
    // Without PipeWire built in, a request for the native source gets this one too.
    return std::make_unique<PulseLoopbackSource>();
}

QString currentSink(LoopbackSource& source) {
    return ask(source, [](auto& concrete) { return concrete.currentSink(); });
}
bool listening(LoopbackSource& source) {
    return ask(source, [](auto& concrete) { return concrete.listening(); });
}
std::uint64_t droppedBlocks(LoopbackSource& source) {
    // Both returns in ask() must deduce one type, so the counts are converted here.
    return ask(source, [](auto& concrete) { return std::uint64_t(concrete.droppedBlocks()); });
}
std::thread::id callbackThread(LoopbackSource& source) {
    return ask(source, [](auto& concrete) { return concrete.readCallbackThread(); });
}

} // namespace testsupport

#endif
