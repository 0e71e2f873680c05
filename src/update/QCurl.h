#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QFile;

namespace korvelin {

// The local file name a download of `url` is stored under: the text after its last "/"
// (a query included). Empty when that text is empty, "." or "..", which name no file.
QString downloadFileName(const QString& url);

// Why `url` cannot be downloaded from (not HTTPS, no host, names no file); empty when it can.
QString downloadAddressProblem(const QString& url);

} // namespace korvelin

// Fetches one file over verified HTTPS into a folder: the size from a HEAD request, then the
// body in 1 MiB ranges streamed to the file. Blocking; call it from a worker thread. A
// transfer stops early when that thread is asked to be interrupted, and at its Limits.
class QCurl : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRangeBytes = 1048576;

    // What one download may take. A transfer that receives nothing for `stallSeconds`, or
    // is not done after `totalSeconds` (0: no bound), stops; a file announced larger than
    // `maxBytes` (0: no bound) is not fetched, and a body that grows past it is cut off.
    struct Limits {
        qint64 maxBytes = 0;
        int stallSeconds = 60;
        int totalSeconds = 0;
    };

    explicit QCurl(QObject* parent = nullptr);
    ~QCurl() override;

    // True only when the whole file, exactly the announced size, was written. On failure
    // the partial file is removed and errorText() says why.
    bool downloadFile(const QString& url, const QString& folder);

    // The content length from a HEAD request, or -1.
    qint64 queryContentLength(const QByteArray& url);
    // Size query, folder and target path; an earlier file of the same name is removed.
    bool prepareTarget(const QString& url, const QString& folder, QByteArray* urlUtf8,
                       QString* targetPath, qint64* size);
    // Bytes first..last (inclusive) appended to `file`.
    bool downloadRange(const QByteArray& url, QFile* file, qint64 first, qint64 last);
    static bool makePath(const QString& path);

    QString errorText() const { return m_errorText; }
    QString targetPath() const { return m_targetPath; }
    qint64 totalSize() const { return m_totalSize; }
    qint64 bytesReceived() const { return m_received; }
    // The trusted CA file ([Update] CaFile); empty = the system store.
    void setCaFile(const QString& path) { m_caFile = path; }
    void setLimits(const Limits& limits) { m_limits = limits; }

    // libcurl callbacks; `userdata` is the transfer state of the running request.
    static size_t writeCallback(char* data, size_t size, size_t count, void* userdata);
    static size_t headerCallback(char* data, size_t size, size_t count, void* userdata);

Q_SIGNALS:
    void DownFileSucceed(bool succee, QString err);
    // Bytes received so far, total bytes, whole percent.
    void DownStep(qint64 filesize, qint64 DownSize, uchar DownStup);

public Q_SLOTS:
    void on_DownFile(QString WebPath, QString OutPath);

private:
    struct Transfer;
    // A configured handle whose progress `watch` (a TransferWatch) follows, or nullptr with
    // the reason set.
    void* openHandle(const QByteArray& url, void* watch);
    bool fail(const QString& text);
    void takeBytes(qint64 n);

    QString m_errorText;
    QString m_caFile;
    Limits m_limits;
    QElapsedTimer m_clock; // since the whole download began, for Limits::totalSeconds
    QString m_targetPath;
    qint64 m_totalSize = 0;
    qint64 m_received = 0;
    int m_lastPercent = 0;
};
