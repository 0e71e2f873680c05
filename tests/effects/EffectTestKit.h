#pragma once
// Shared by the effect tests: device records that go nowhere, a sink that records the frames
// an effect mirrors to the page and the pauses it makes, and layout fixture files.

#include "device/FrameSender.h"
#include "device/HidDeviceRecord.h"
#include "effects/QAudioEffctBass.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <tuple>

namespace effecttest {

using Rgb = std::tuple<int, int, int>;

// A record of the given link that is not open: frames are mirrored, writes fail quietly.
inline HidDevicePtr offlineRecord(bool wireless) {
    auto record = std::make_shared<HidDeviceRecord>();
    if (wireless) {
        record->linkKind = HidDeviceRecord::kLinkWireless;
        record->inputReportLength = 20;
        record->outputReportLength = 20;
    } else {
        record->linkKind = HidDeviceRecord::kLinkCable;
        record->featureReportLength = 520;
        record->reportId = 6;
    }
    return record;
}

// The sink effects draw into in these tests: frames go through a real sender to the
// keyboard it is on, and every frame mirrored to the page is collected, in order, and every
// pause the effect makes within its frames (without sleeping). The pauses after its reports
// are skipped, so long frame runs stay fast.
class Recorder : public korvelin::FrameSink {
public:
    explicit Recorder(HidDevicePtr record = nullptr) {
        sender.setSleeper([](int) {});
        sender.setMirror([this](QByteArrayView frame) { frames.append(frame.toByteArray()); });
        sender.bind(std::move(record));
    }
    // This sink, from now on for `record` (none: nothing is sent or mirrored).
    Recorder& on(HidDevicePtr record) {
        sender.bind(std::move(record));
        return *this;
    }
    QByteArray takeFrame() { return frames.isEmpty() ? QByteArray() : frames.takeFirst(); }

    void sendFrame(korvelin::Frame& frame) override { sender.sendFrame(frame); }
    void sendBlank() override { sender.sendBlank(); }
    bool wireless() const override { return sender.wireless(); }
    bool amdProcessor() const override { return sender.amdProcessor(); }
    void pauseWithinFrame(int ms) override { pauses.append(ms); }

    korvelin::FrameSender sender;
    QList<QByteArray> frames;
    QList<int> pauses;
};

inline Rgb keyColour(const QByteArray& frame, int offset) {
    return {quint8(frame.at(offset)), quint8(frame.at(offset + 1)), quint8(frame.at(offset + 2))};
}

inline Rgb keyColour(const uchar* frame, int offset) {
    return {frame[offset], frame[offset + 1], frame[offset + 2]};
}

inline Rgb rgb(const QColor& c) {
    return {c.red(), c.green(), c.blue()};
}

// Offsets of the keys lit in `frame` among `offsets`.
inline QList<int> litKeys(const QByteArray& frame, const QList<int>& offsets) {
    QList<int> lit;
    for (int offset : offsets) {
        if (keyColour(frame, offset) != Rgb{0, 0, 0})
            lit.append(offset);
    }
    return lit;
}

// A layout file in a temporary folder, in the shipped format (quoted lists).
class LayoutFixture {
public:
    // `sections`: INI text without the byte-order mark.
    explicit LayoutFixture(const QString& sections) {
        m_path = m_dir.filePath(QStringLiteral("layout.ini"));
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly))
            file.write(sections.toUtf8());
    }
    std::unique_ptr<QSettings> open() const {
        return std::make_unique<QSettings>(m_path, QSettings::IniFormat);
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// "[name]\nIndex_numble=N\nRowButton_i=\"...\"" for the given entries.
inline QString section(const QString& name, const QStringList& entries) {
    QString text = QStringLiteral("[%1]\nIndex_numble=%2\n").arg(name).arg(entries.size());
    for (int i = 0; i < entries.size(); ++i)
        text += QStringLiteral("RowButton_%1=\"%2\"\n").arg(i + 1).arg(entries.at(i));
    return text + QLatin1Char('\n');
}

inline QString joinOffsets(const QList<int>& offsets) {
    QStringList pieces;
    for (int offset : offsets)
        pieces.append(QString::number(offset));
    return pieces.join(QLatin1Char(','));
}

// The offset of LED `led`.
constexpr int ledOffset(int led) {
    return 8 + 3 * led;
}

} // namespace effecttest
