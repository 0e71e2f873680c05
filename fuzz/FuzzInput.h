#pragma once
// Reads a fuzzer's input as a stream of small fields; past the end everything reads 0.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace fuzzing {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::uint16_t u16() { return std::uint16_t(byte() | byte() << 8); }
    // Up to `most` bytes.
    QByteArray bytes(std::size_t most) {
        const std::size_t n = std::min(most, m_size - m_pos);
        QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), qsizetype(n));
        m_pos += n;
        return out;
    }
    QByteArray rest() { return bytes(m_size - m_pos); }
    bool atEnd() const { return m_pos >= m_size; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// A private folder for inputs that the code under test reads as files; in memory when
// /dev/shm is there.
inline const QString& scratchFolder() {
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/korvelin-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/korvelin-fuzz-XXXXXX"));
    static const QString path = dir.path();
    return path;
}

// Writes `bytes` to a fresh file name in the scratch folder (fresh, so no reader's cache
// keyed by the name can answer with an earlier input).
inline QString writeScratchFile(const QByteArray& bytes, const char* suffix) {
    static std::uint64_t counter = 0;
    const QString path =
        scratchFolder() + QStringLiteral("/in%1%2").arg(++counter).arg(QLatin1String(suffix));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return path;
}

} // namespace fuzzing
