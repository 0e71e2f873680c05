#include "update/QCurl.h"

#include "core/Settings.h"
#include "update/CurlLibrary.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QUrl>

namespace korvelin {

QString downloadFileName(const QString& url) {
    const QString name = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    // Joined to the folder, these would name a directory rather than a file.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    return name;
}

QString downloadAddressProblem(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) ||
        parsed.host().isEmpty())
        return QStringLiteral("not an HTTPS address: %1").arg(url);
    if (downloadFileName(url).isEmpty())
        return QStringLiteral("the address names no file: %1").arg(url);
    return {};
}

} // namespace korvelin

namespace {

// Only after openHandle() has given a handle, which means the library is loaded.
const korvelin::CurlApi& api() {
    return *korvelin::curlApi();
}

// What the progress callback of one request needs, and why it stopped the request.
struct TransferWatch {
    QCurl::Limits limits;
    const QElapsedTimer* download = nullptr; // the whole download's clock
    QElapsedTimer request;                   // this request's
    qint64 lastBytes = 0; // a request that never brings a byte stalls from its start
    qint64 lastMoveMs = 0;
    QString problem;
};

// Called often while data flows and about once a second while none does: ends a transfer
// at once when the worker thread is asked to stop, when the server has gone quiet, or when
// the whole download takes too long. libcurl's own low-speed bound would let a server that
// drips a byte a second hold the worker for ever.
int onTransferProgress(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* watch = static_cast<TransferWatch*>(data);
    // curl calls this on the thread that runs easy_perform(), so the current thread is the worker.
    // A non-zero return makes curl abort the transfer.
    if (QThread::currentThread()->isInterruptionRequested()) {
        watch->problem = QStringLiteral("stopped");
        return 1;
    }
    const qint64 now = watch->request.elapsed();
    if (qint64(received) != watch->lastBytes) {
        watch->lastBytes = qint64(received);
        watch->lastMoveMs = now;
    }
    // Zero turns the bound off. With 30 s and the last byte at 5000 ms, the first call at 35000 ms
    // or later stops the request.
    const int stall = watch->limits.stallSeconds;
    if (stall > 0 && now - watch->lastMoveMs >= qint64(stall) * 1000) {
        watch->problem = QStringLiteral("no data for %1 s").arg(stall);
        return 1;
    }
    const int total = watch->limits.totalSeconds;
    // This clock spans all requests of a download, so ranges that are each quick enough still add
    // up to the bound. A clock not started has no usable elapsed time and is skipped.
    if (total > 0 && watch->download->isValid() &&
        watch->download->elapsed() >= qint64(total) * 1000) {
        watch->problem = QStringLiteral("not done after %1 s").arg(total);
        return 1;
    }
    return 0;
}

// The reason of a request that ended with `rc`: the watch's own, or one that says the same
// whatever libcurl's version words it like, or libcurl's text.
QString requestProblem(CURLcode rc, CURL* handle, const TransferWatch& watch,
                       const char* errorBuffer) {
    // Comes first, as curl itself would report just an abort by callback.
    if (!watch.problem.isEmpty())
        return watch.problem;
    // FAILONERROR turns a status of 400 or more into this code. The status is read from the
    // handle, so this must run before easy_cleanup().
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        korvelin::curlApi()->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return QStringLiteral("HTTP status %1").arg(status);
    }
    if (rc == CURLE_PEER_FAILED_VERIFICATION)
        return QStringLiteral("the server's certificate is not trusted");
    if (rc == CURLE_FILESIZE_EXCEEDED)
        return QStringLiteral("the file is larger than the %1 bytes allowed")
            .arg(watch.limits.maxBytes);
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(korvelin::curlApi()->easy_strerror(rc)),
                                        QString::fromUtf8(errorBuffer));
}

bool startsWithNoCase(const char* data, size_t n, const char* prefix) {
    // curl's header data has no terminating zero; the length test keeps the comparison inside it.
    const size_t len = qstrlen(prefix);
    return n >= len && qstrnicmp(data, prefix, len) == 0;
}

} // namespace

// State of one request, read by the callbacks.
struct QCurl::Transfer {
    QCurl* owner = nullptr;
    QFile* file = nullptr;
    CURL* handle = nullptr;
    qint64 first = 0;
    qint64 expected = 0; // bytes this request may bring
    qint64 got = 0;
    bool started = false;
    // -1 until a complete Content-Range is read. No range asked for begins at -1, so a 206 without
    // that header fails the check in writeCallback.
    qint64 rangeFirst = -1, rangeLast = -1, rangeTotal = -1; // Content-Range
    QString problem;
};

QCurl::QCurl(QObject* parent) : QObject(parent) {}

QCurl::~QCurl() = default;

void QCurl::on_DownFile(QString, QString) {}

bool QCurl::fail(const QString& text) {
    m_errorText = text;
    return false;
}

// Makes a handle with the options common to both kinds of request. The caller must clean it up,
// and `watch`, a TransferWatch, must live until then, as curl keeps the pointer. On nullptr the
// reason is already in m_errorText.
void* QCurl::openHandle(const QByteArray& url, void* watch) {
    QString error;
    if (!korvelin::curlApi(&error)) {
        fail(error);
        return nullptr;
    }
    CURL* handle = api().easy_init();
    if (!handle) {
        fail(QStringLiteral("no transfer handle"));
        return nullptr;
    }
    api().easy_setopt(handle, CURLOPT_URL, url.constData());
    // Only HTTPS, also after a redirect, and always verified.
    api().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    api().easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    api().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    api().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caFile.isEmpty())
        api().easy_setopt(handle, CURLOPT_CAINFO, QFile::encodeName(m_caFile).constData());
    api().easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for its timeouts, which do not suit a worker thread.
    api().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A dead server must not hold the worker for ever.
    api().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    auto* transferWatch = static_cast<TransferWatch*>(watch);
    transferWatch->limits = m_limits;
    transferWatch->download = &m_clock;
    transferWatch->request.start();
    // Progress reports are off by default; without this the callback would not run, and neither
    // the stop request nor the time bounds in it would work.
    api().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    api().easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onTransferProgress);
    api().easy_setopt(handle, CURLOPT_XFERINFODATA, watch);
    return handle;
}

// Asks for the headers alone and returns the announced length, above zero, or -1 with the reason
// set.
qint64 QCurl::queryContentLength(const QByteArray& url) {
    m_lastPercent = 0;
    TransferWatch watch;
    CURL* handle = static_cast<CURL*>(openHandle(url, &watch));
    if (!handle)
        return -1; // the reason is set
    char errorBuffer[CURL_ERROR_SIZE] = {};
    api().easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    api().easy_setopt(handle, CURLOPT_NOBODY, 1L);
    const CURLcode rc = api().easy_perform(handle);
    long status = 0;
    curl_off_t length = -1;
    // Status, length and reason all come from the handle, so they are taken before it is cleaned
    // up.
    api().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    api().easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const QString problem =
        rc == CURLE_OK ? QString() : requestProblem(rc, handle, watch, errorBuffer);
    api().easy_cleanup(handle);
    if (rc != CURLE_OK) {
        fail(problem);
        return -1;
    }
    // FAILONERROR lets statuses below 400 through; a 204 or a 302, say, ends here.
    if (status != 200) {
        fail(QStringLiteral("HTTP status %1").arg(status));
        return -1;
    }
    // curl gives -1 when the server announces no length. Zero is refused as well, so m_totalSize
    // is positive once the ranges begin.
    if (length <= 0) {
        fail(QStringLiteral("no content length"));
        return -1;
    }
    if (m_limits.maxBytes > 0 && length > m_limits.maxBytes) {
        fail(QStringLiteral("the file is %1 bytes, more than the %2 allowed")
                 .arg(length)
                 .arg(m_limits.maxBytes));
        return -1;
    }
    return length;
}

bool QCurl::makePath(const QString& path) {
    return QDir().mkpath(path);
}

// Fills the three outputs only on success. The length is asked before anything on disk is touched,
// so an unreachable server leaves the earlier file in place.
bool QCurl::prepareTarget(const QString& url, const QString& folder, QByteArray* urlUtf8,
                          QString* targetPath, qint64* size) {
    m_totalSize = 0;
    m_received = 0;
    const QString name = korvelin::downloadFileName(url);
    if (name.isEmpty())
        return fail(QStringLiteral("the address names no file: %1").arg(url));
    const QByteArray utf8 = url.toUtf8();
    const qint64 length = queryContentLength(utf8);
    if (length < 0)
        return false;
    m_totalSize = length;
    if (!QDir(folder).exists() && !makePath(folder))
        return fail(QStringLiteral("cannot create %1").arg(folder));
    QString base = QDir::fromNativeSeparators(folder);
    while (base.endsWith(QLatin1Char('/')) && base.size() > 1)
        base.chop(1);
    const QString target = base + QLatin1Char('/') + name;
    if (QFileInfo::exists(target) && !QFile::remove(target))
        return fail(QStringLiteral("cannot remove the earlier %1").arg(target));
    *urlUtf8 = utf8;
    *targetPath = target;
    *size = length;
    return true;
}

bool QCurl::downloadFile(const QString& url, const QString& folder) {
    m_errorText.clear();
    m_targetPath.clear();
    // Starts before the length request, which therefore counts towards the total time.
    m_clock.start();
    if (const QString problem = korvelin::downloadAddressProblem(url); !problem.isEmpty())
        return fail(problem);

    QByteArray urlUtf8;
    QString target;
    qint64 size = 0;
    if (!prepareTarget(url, folder, &urlUtf8, &target, &size))
        return false;

    // Created anew (the earlier one is gone): whatever took its place meanwhile, a FIFO too, is
    // refused instead of opened.
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return fail(QStringLiteral("cannot write %1: %2").arg(target, file.errorString()));
    for (qint64 offset = 0; offset < size; offset += kRangeBytes) {
        // Both ends are inclusive. If kRangeBytes were 1000, a size of 2500 would give 0-999,
        // 1000-1999 and 2000-2499; qMin cuts the last one.
        const qint64 last = qMin(offset + kRangeBytes - 1, size - 1);
        if (!downloadRange(urlUtf8, &file, offset, last)) {
            // Nothing half-written stays behind to be taken for the program later.
            file.remove();
            return false;
        }
        if (m_received == size) // a server that ignores ranges sent it all at once
            break;
    }
    // Buffered bytes may reach the disk only now, so a full disk can first show here.
    const bool flushed = file.flush();
    file.close();
    if (!flushed || file.error() != QFileDevice::NoError) {
        QFile::remove(target);
        return fail(QStringLiteral("cannot write %1").arg(target));
    }
    if (QFileInfo(target).size() != size) {
        QFile::remove(target);
        return fail(
            QStringLiteral("%1 bytes written of %2").arg(QFileInfo(target).size()).arg(size));
    }
    m_targetPath = target;
    return true;
}

// Fetches the bytes `first` to `last` and writes them at the file's current position, so the
// ranges must come in order.
bool QCurl::downloadRange(const QByteArray& url, QFile* file, qint64 first, qint64 last) {
    TransferWatch watch;
    CURL* handle = static_cast<CURL*>(openHandle(url, &watch));
    if (!handle)
        return false; // the reason is set
    Transfer transfer;
    transfer.owner = this;
    transfer.file = file;
    transfer.handle = handle;
    transfer.first = first;
    transfer.expected = last - first + 1;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray range = QByteArray::number(first) + '-' + QByteArray::number(last);
    api().easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    api().easy_setopt(handle, CURLOPT_RANGE, range.constData());
    // A body announced (a server ignoring the range) larger than allowed is refused by libcurl
    // before it comes; what does come is counted in writeCallback.
    if (m_limits.maxBytes > 0)
        api().easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_limits.maxBytes));
    api().easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeCallback);
    api().easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    api().easy_setopt(handle, CURLOPT_HEADERFUNCTION, headerCallback);
    api().easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    const CURLcode rc = api().easy_perform(handle);
    const QString problem =
        rc == CURLE_OK ? QString() : requestProblem(rc, handle, watch, errorBuffer);
    api().easy_cleanup(handle);
    // A callback's own reason goes first: a 0 returned from writeCallback reaches curl as a plain
    // write error.
    if (!transfer.problem.isEmpty())
        return fail(transfer.problem);
    if (rc != CURLE_OK)
        return fail(problem);
    // Catches a short body, and an empty one too, for which writeCallback never ran.
    if (transfer.got != transfer.expected)
        return fail(QStringLiteral("range %1 ended after %2 bytes")
                        .arg(QString::fromLatin1(range))
                        .arg(transfer.got));
    return true;
}

// Gets one header line per call. curl aborts if the return is not the full length, so lines that
// do not matter or do not parse still return n.
size_t QCurl::headerCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t n = size * count;
    if (startsWithNoCase(data, n, "HTTP/")) {
        // A new response (after an interim one): forget the earlier headers.
        t->rangeFirst = t->rangeLast = t->rangeTotal = -1;
    } else if (startsWithNoCase(data, n, "content-range:")) {
        const QByteArray value = QByteArray(data + 14, qsizetype(n - 14)).trimmed();
        // "bytes FIRST-LAST/TOTAL"
        if (value.startsWith("bytes ")) {
            const QByteArray spec = value.mid(6);
            const qsizetype dash = spec.indexOf('-');
            const qsizetype slash = spec.indexOf('/');
            if (dash > 0 && slash > dash) {
                bool ok1 = false, ok2 = false, ok3 = false;
                const qint64 a = spec.left(dash).toLongLong(&ok1);
                const qint64 b = spec.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
                const qint64 c = spec.mid(slash + 1).toLongLong(&ok3);
                if (ok1 && ok2 && ok3) {
                    t->rangeFirst = a;
                    t->rangeLast = b;
                    t->rangeTotal = c;
                }
            }
        }
    }
    return n;
}

// Checks the response at its first chunk, when the headers are already in, then bounds, writes and
// counts each chunk. Returning anything but n makes curl stop, so a refusal sets `problem` and
// returns 0.
size_t QCurl::writeCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    QCurl* self = t->owner;
    const size_t n = size * count;
    if (!t->started) {
        t->started = true;
        long status = 0;
        api().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) {
            // The range was ignored and the whole file comes: start the file again.
            if (!t->file->resize(0) || !t->file->seek(0)) {
                t->problem = QStringLiteral("cannot restart %1").arg(t->file->fileName());
                return 0;
            }
            // The earlier ranges were just thrown away, so the counts start over. Once the whole
            // body is in, m_received equals the size and downloadFile() asks for no more.
            self->m_received = 0;
            t->first = 0;
            t->expected = self->m_totalSize;
        } else if (status == 206) {
            // The answer must be the very range asked for. A different total can mean that the
            // file changed since its length was asked, and joining the parts would mix two
            // versions.
            if (t->rangeFirst != t->first || t->rangeLast != t->first + t->expected - 1 ||
                t->rangeTotal != self->m_totalSize) {
                t->problem = QStringLiteral("the server sent bytes %1-%2/%3 for %4-%5/%6")
                                 .arg(t->rangeFirst)
                                 .arg(t->rangeLast)
                                 .arg(t->rangeTotal)
                                 .arg(t->first)
                                 .arg(t->first + t->expected - 1)
                                 .arg(self->m_totalSize);
                return 0;
            }
        } else {
            t->problem = QStringLiteral("HTTP status %1").arg(status);
            return 0;
        }
    }
    // What arrives counts, not only what was announced.
    const qint64 maxBytes = self->m_limits.maxBytes;
    if (maxBytes > 0 && self->m_received + qint64(n) > maxBytes) {
        t->problem = QStringLiteral("more than the %1 bytes allowed arrived").arg(maxBytes);
        return 0;
    }
    // The chunk is refused whole, not cut to fit; this also keeps m_received from passing
    // m_totalSize.
    if (t->got + qint64(n) > t->expected) {
        t->problem = QStringLiteral("the server sent more than the %1 bytes announced")
                         .arg(self->m_totalSize);
        return 0;
    }
    if (t->file->write(data, qint64(n)) != qint64(n)) {
        t->problem =
            QStringLiteral("cannot write %1: %2").arg(t->file->fileName(), t->file->errorString());
        return 0;
    }
    t->got += qint64(n);
    self->takeBytes(qint64(n));
    return n;
}

// Emits DownStep when the whole percent has risen: 1250 of 2500 bytes is 50. Chunks that stay
// within one percent send nothing.
void QCurl::takeBytes(qint64 n) {
    m_received += n;
    const int percent = m_totalSize > 0 ? int(m_received * 100 / m_totalSize) : 0;
    if (percent > m_lastPercent)
        Q_EMIT DownStep(m_received, m_totalSize, uchar(percent));
    // Stored even when it fell: after a restart from 40 to 0 the drop sends nothing, and the steps
    // from 1 up are reported again.
    m_lastPercent = percent;
}
