// Report decoding on both ends of the HID link: the virtual keyboard's decoders of the
// reports Korvelin writes (a run of reports per input, so multi-report streams build up),
// and Korvelin's readers of the keyboard's replies.
#include "FuzzInput.h"

#include "device/ReportPackets.h"
#include "device/hid/virtual/KeyboardModel.h"

using namespace korvelin::vkbd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const KeyboardSpec cable = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
    static const KeyboardSpec wireless = KeyboardSpec::wireless(QStringLiteral("0a00000000b1"));
    const CollectionSpec& lighting = cable.collections.at(2);
    const CollectionSpec& receiver = wireless.collections.at(1);
    // Fresh for each input and separate for the two keyboards: a stream builds up over the reports
    // of one input and does not carry into the next.
    detail::CollectionState cableState, wirelessState;

    fuzzing::FuzzInput in(data, size);
    while (!in.atEnd()) {
        const std::uint8_t op = in.byte();
        // The length is 0 to 599, cut to the bytes that are left. Once the input is used up the
        // length reads 0 and the report is empty.
        const QByteArray report = in.bytes(in.u16() % 600);
        switch (op % 5) {
        case 0: {
            // The decoder gets exactly outputLength bytes: a longer report is cut, a shorter one
            // filled with zeros.
            QByteArray padded = report.left(int(lighting.outputLength));
            padded.append(QByteArray(int(lighting.outputLength) - padded.size(), '\0'));
            detail::handleOutputReport(cable, lighting, cableState, padded);
            break;
        }
        case 1: {
            QByteArray padded = report.left(int(receiver.outputLength));
            padded.append(QByteArray(int(receiver.outputLength) - padded.size(), '\0'));
            detail::handleOutputReport(wireless, receiver, wirelessState, padded);
            break;
        }
        case 2:
            // Feature reports go in unpadded, so the handlers meet lengths from 0 up.
            detail::handleSetFeature(cable, lighting, cableState, report);
            break;
        case 3:
            detail::handleGetFeature(cable, lighting, cableState, report);
            break;
        // The op byte also supplies the device code's second argument: 44 picks this case (44 % 5
        // is 4) and passes 44 >> 3, which is 5.
        case 4:
            (void)korvelin::formatDeviceCode(report, op >> 3);
            (void)korvelin::isWirelessCodeReply(report, int(report.size()));
            (void)korvelin::isLongCodeReply(report);
            (void)korvelin::isAudioModeReply(report);
            break;
        }
    }
    return 0;
}
