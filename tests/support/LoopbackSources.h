#pragma once
// The capture tests run their tables against both loopback sources: libpulse's and, where it
// is built, PipeWire's native one. What only the concrete sources tell is asked here.

#include "audio/source/LoopbackSource.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <thread>

namespace testsupport {

// The row's source: PipeWire's native one when `native`, libpulse's otherwise.
std::unique_ptr<korvelin::LoopbackSource> makeLoopbackSource(bool native);

// Name of the sink whose monitor is captured (empty while there is none).
QString currentSink(korvelin::LoopbackSource& source);
// A capture stream exists now.
bool listening(korvelin::LoopbackSource& source);
// Blocks the reader was too slow for.
std::uint64_t droppedBlocks(korvelin::LoopbackSource& source);
// The sound server's thread that delivered the latest blocks.
std::thread::id callbackThread(korvelin::LoopbackSource& source);

inline QString currentSink(korvelin::LoopbackSource* source) {
    return currentSink(*source);
}
inline bool listening(korvelin::LoopbackSource* source) {
    return listening(*source);
}
inline std::thread::id callbackThread(korvelin::LoopbackSource* source) {
    return callbackThread(*source);
}

} // namespace testsupport
