#include "core/Settings.h"

#include "core/AppConstants.h"

#include "core/Log.h"
#include "core/PrivateFolder.h"
#include "core/RegularFile.h"
#include "core/WorkerThread.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelin {

namespace {
std::atomic<bool> g_failureReported{false};
std::atomic<bool> g_rewriteReported{false};

// A write put off by a lock that a live program holds is tried again after this.
constexpr int kRetryMs = 500;
// A write that failed (a full disk, say) is tried again after this, until it works.
constexpr int kFailedRetryMs = 5000;
// Unreadable files moved aside: this many are kept, the oldest go first.
constexpr int kUnreadableKept = 3;
// A parse of a data.ini this large leaves megabytes of freed memory in the worker's arena.
constexpr qint64 kTrimAfterBytes = 256 * 1024;
// At the end the last write gets this long.
constexpr int kFinishMs = 2000;
// QLockFile's rule for a lock whose owner cannot be asked: after this long it is abandoned.
constexpr qint64 kStaleLockMs = 30000;

void tell(const QString& text) {
    writeLog(text);
    std::fprintf(stderr, "korvelin: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void reportSettingsMovedAside(const QString& reason, const QString& movedTo) {
    if (g_rewriteReported.exchange(true))
        return;
    tell(QStringLiteral("Settings could not be read (%1); the file was moved to %2 and a new one "
                        "was started with the settings Korvelin keeps")
             .arg(reason, movedTo));
}

// The pid of a process on this machine is gone.
bool processGone(qint64 pid) {
    return pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// data.ini.lock as QLockFile (and so QSettings) writes it: "pid\napp\nhost\n". Taken without
// waiting; released (removed) when this goes.
class SettingsLock {
public:
    enum State { Taken, Busy, Failed };

    explicit SettingsLock(const QString& iniPath) : m_path(iniPath + QStringLiteral(".lock")) {}
    ~SettingsLock() {
        if (m_fd < 0)
            return;
        ::unlink(QFile::encodeName(m_path).constData());
        ::close(m_fd);
    }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    State take(const QString& iniPath, QString* error) {
        const QByteArray name = QFile::encodeName(m_path);
        // Twice: a stale lock found the first time is removed and the second try takes it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                const QByteArray owner = QByteArray::number(QCoreApplication::applicationPid()) +
                                         '\n' + QCoreApplication::applicationName().toUtf8() +
                                         '\n' + QSysInfo::machineHostName().toUtf8() + '\n';
                if (::write(fd, owner.constData(), size_t(owner.size())) < 0) {
                    // Others take a lock without its text for stale: this one write goes
                    // unguarded, which is still better than none.
                }
                m_fd = fd;
                return Taken;
            }
            if (errno != EEXIST) {
                *error = QStringLiteral("%1 cannot be written").arg(iniPath);
                return Failed;
            }
            const RegularRead held = readRegularFile(m_path, 4096);
            if (held.status == RegularRead::Missing)
                continue; // its owner just released it
            if (held.status == RegularRead::NotRegular) {
                *error = notRegularText(m_path);
                return Failed;
            }
            if (held.status == RegularRead::Failed) {
                *error = QStringLiteral("%1 cannot be read (%2)").arg(m_path, held.error);
                return Failed;
            }
            if (held.status == RegularRead::Read && !isStale(held))
                return Busy;
            if (::unlink(name.constData()) != 0 && errno != ENOENT) {
                *error = QStringLiteral("%1 cannot be removed").arg(m_path);
                return Failed;
            }
        }
        return Busy;
    }

private:
    // Stale: empty or not a lock at all, a process that is gone, this very process (which holds
    // none between writes), or too old to belong to a write still going on.
    static bool isStale(const RegularRead& held) {
        const QList<QByteArray> lines = held.bytes.split('\n');
        bool ok = false;
        const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
        if (!ok || pid <= 0 || pid == QCoreApplication::applicationPid())
            return true;
        const qint64 ageMs =
            QDateTime::currentMSecsSinceEpoch() - held.identity.modifiedNs / 1000000;
        if (qAbs(ageMs) > kStaleLockMs)
            return true;
        const QByteArray host = lines.value(2).trimmed();
        if (!host.isEmpty() && host != QSysInfo::machineHostName().toUtf8())
            return false; // another machine's process cannot be asked
        return processGone(pid);
    }

public:
    // The lock at `iniPath` is held by a program that is still at work: not stale. `*heldSinceNs`
    // is when it was taken.
    static bool heldByLiveProgram(const QString& iniPath, qint64* heldSinceNs) {
        const RegularRead held = readRegularFile(iniPath + QStringLiteral(".lock"), 4096);
        if (held.status == RegularRead::Missing || held.status == RegularRead::TooLarge)
            return false;
        *heldSinceNs = held.identity.modifiedNs;
        return held.status != RegularRead::Read || !isStale(held);
    }

private:
    QString m_path;
    int m_fd = -1;
};

// A private folder inside the data folder where QSettings parses and writes copies of
// data.ini: nothing QSettings does (its lock waits, its reads of whatever sits at a path)
// ever touches data.ini itself, and the owner's settings never leave the data folder.
class WorkFolder {
public:
    // A fresh name in it (QSettings keeps a parse per name); empty, with `*why`, when there
    // is no folder.
    QString newFile(const QString& dataFolder, QString* why) {
        std::lock_guard lock(m_mutex);
        if (!m_dir || m_parent != dataFolder || !QFileInfo::exists(m_dir->path())) {
            // The pid in the name tells a later start whose folder it is.
            m_dir = std::make_unique<QTemporaryDir>(dataFolder +
                                                    QStringLiteral("/.korvelin-work-%1-XXXXXX")
                                                        .arg(QCoreApplication::applicationPid()));
            m_parent = dataFolder;
            if (!m_dir->isValid()) {
                *why = QStringLiteral("no work folder can be made in %1").arg(dataFolder);
                m_dir.reset();
                return {};
            }
        }
        return m_dir->filePath(QStringLiteral("%1.ini").arg(++m_count));
    }
    void remove() {
        std::lock_guard lock(m_mutex);
        m_dir.reset();
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_parent;
    quint64 m_count = 0;
};

WorkFolder& workFolder() {
    static WorkFolder* folder = new WorkFolder; // outlives a worker still running at exit
    return *folder;
}

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

void removeWork(const QString& path) {
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".lock"));
}

// Bytes in an anonymous memory file, reachable by a path that QSettings can read (never
// write: it would put a lock and a new file beside it).
class InMemoryFile {
public:
    explicit InMemoryFile(const QByteArray& bytes) {
        m_fd = ::memfd_create("korvelin-data.ini", MFD_CLOEXEC);
        if (m_fd < 0 || !writeAll(bytes)) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        // QSettings keeps the last parse of a path and skips the file when its size and time
        // are unchanged; descriptor numbers come back, so every copy gets a time of its own.
        static std::atomic<qint64> s_copies{0};
        const timespec times[2] = {{0, UTIME_OMIT}, {kTimeBase + s_copies.fetch_add(1) + 1, 0}};
        if (::futimens(m_fd, times) != 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_path = QStringLiteral("/proc/self/fd/%1").arg(m_fd);
    }
    ~InMemoryFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    InMemoryFile(const InMemoryFile&) = delete;
    InMemoryFile& operator=(const InMemoryFile&) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    const QString& path() const { return m_path; }
    const QString& error() const { return m_error; }

private:
    // A time no real file of the owner has (2001), counted up per copy.
    static constexpr qint64 kTimeBase = 1000000000;

    bool writeAll(const QByteArray& bytes) {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    int m_fd = -1;
    QString m_path;
    QString m_error;
};

// The values of a large file, moved out of the parser's freed pieces: packed, the pieces
// merged and handed back, and unpacked into one run of memory, which a later trim can hand
// back whole. Call it once the parser is gone.
void compactValues(QVariantMap* values, qsizetype fileSize) {
    if (fileSize < kTrimAfterBytes)
        return;
    QByteArray packed;
    {
        QDataStream out(&packed, QIODevice::WriteOnly);
        out << *values;
    }
    values->clear();
    ::malloc_trim(0);
    QDataStream in(packed);
    in >> *values;
}

enum class FileState { Unknown, Missing, Good, Unreadable, Refused };

// data.ini as read: its state, and its text and values while it reads well. `problem` says
// why it is refused or unreadable.
struct LoadedFile {
    FileState state = FileState::Unknown;
    FileIdentity identity;
    QByteArray bytes;
    QVariantMap values;
    QString problem;
};

LoadedFile loadSettingsFile(const QString& path) {
    LoadedFile loaded;
    const RegularRead read = readRegularFile(path, kSettingsSizeLimit);
    loaded.identity = read.identity.exists ? read.identity : fileIdentity(path);
    switch (read.status) {
    case RegularRead::Missing:
        loaded.state = FileState::Missing;
        return loaded;
    case RegularRead::NotRegular:
        loaded.state = FileState::Refused;
        loaded.problem = notRegularText(path);
        return loaded;
    case RegularRead::TooLarge:
        loaded.state = FileState::Refused;
        loaded.problem = QStringLiteral("%1 is larger than 1 MiB").arg(path);
        return loaded;
    case RegularRead::Failed:
        loaded.state = FileState::Refused;
        loaded.problem = QStringLiteral("%1 cannot be read (%2)").arg(path, read.error);
        return loaded;
    case RegularRead::Read:
        break;
    }
    if (read.bytes.contains('\0')) {
        loaded.state = FileState::Unreadable;
        loaded.problem = QStringLiteral("%1 holds binary data").arg(path);
        return loaded;
    }
    loaded.state = FileState::Good;
    loaded.bytes = read.bytes;
    if (read.bytes.trimmed().isEmpty())
        return loaded;
    // Parsed in memory: the owner's settings are copied nowhere, and a full disk does not
    // keep them from being read.
    InMemoryFile copy(read.bytes);
    if (!copy.isValid()) {
        loaded.state = FileState::Refused;
        loaded.problem = QStringLiteral("%1 cannot be read (%2)").arg(path, copy.error());
        return loaded;
    }
    bool readable = true;
    {
        QSettings ini(copy.path(), QSettings::IniFormat);
        const QStringList keys = ini.allKeys(); // parses every section
        readable = ini.status() == QSettings::NoError;
        for (const QString& key : keys)
            loaded.values.insert(key, ini.value(key));
    }
    compactValues(&loaded.values, read.bytes.size());
    if (!readable) {
        loaded.state = FileState::Unreadable;
        loaded.problem = QStringLiteral("%1 is not in INI format").arg(path);
        loaded.bytes.clear();
        loaded.values.clear();
    }
    return loaded;
}

struct WriteResult {
    enum Outcome { Written, Busy, Failed };
    Outcome outcome = Failed;
    QString problem;    // Failed: why
    QString unreadable; // a file that read badly was moved aside: why it did
    QString movedTo;    // and where it is now (also when the new one could not be written)
    QVariantMap values; // Written: what the file holds now
    FileIdentity identity;
};

// `base` (data.ini as read) with `kept` and `pending` set, as QSettings writes it.
bool composeSettings(const QString& path, const QByteArray& base, const QVariantMap& kept,
                     const QVariantMap& pending, QByteArray* bytes, QVariantMap* merged,
                     QString* why) {
    const QString work = workFolder().newFile(QFileInfo(path).absolutePath(), why);
    if (work.isEmpty())
        return false;
    bool ok = writeBytes(work, base);
    if (ok) {
        QSettings ini(work, QSettings::IniFormat);
        for (auto it = kept.constBegin(); it != kept.constEnd(); ++it)
            ini.setValue(it.key(), it.value());
        for (auto it = pending.constBegin(); it != pending.constEnd(); ++it)
            ini.setValue(it.key(), it.value());
        ini.sync();
        ok = ini.status() == QSettings::NoError;
        if (ok) {
            const QStringList keys = ini.allKeys();
            for (const QString& key : keys)
                merged->insert(key, ini.value(key));
        }
    }
    if (ok)
        compactValues(merged, qMax(base.size(), qsizetype(QFileInfo(work).size())));
    RegularRead written;
    if (ok)
        written = readRegularFile(work, kSettingsSizeLimit);
    removeWork(work);
    if (ok && written.status == RegularRead::TooLarge) {
        // It could not be read back at the next start.
        *why = QStringLiteral("%1 would be larger than 1 MiB").arg(path);
        return false;
    }
    if (!ok || written.status != RegularRead::Read) {
        *why = QStringLiteral("%1 cannot be written (its new text cannot be made in %2)")
                   .arg(path, QFileInfo(path).absolutePath());
        return false;
    }
    *bytes = written.bytes;
    return true;
}

// One write of data.ini: under its lock, what is there now with `pending` set; a file that
// reads badly gets `kept` and `pending`.
// Moves the unreadable data.ini aside as data.ini.unreadable-YYYYMMDD-HHMMSS (0600: it may
// hold anything), keeping the newest few of those. Empty, with `*why`, when it cannot be.
QString moveUnreadableAside(const QString& path, QString* why) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0) {
        *why = QStringLiteral("%1 cannot be moved aside (%2)")
                   .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    (void)::chmod(QFile::encodeName(target).constData(), 0600);
    const QFileInfo info(path);
    QDir folder(info.absolutePath());
    // The stamps sort by time.
    const QStringList moved =
        folder.entryList({info.fileName() + QStringLiteral(".unreadable-*")},
                         QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (qsizetype i = 0; i + kUnreadableKept < moved.size(); ++i)
        folder.remove(moved[i]);
    return target;
}

WriteResult writeSettingsFile(const QString& path, const QVariantMap& pending,
                              const QVariantMap& kept, bool keptWhenMissing) {
    WriteResult result;
    const QString folder = QFileInfo(path).absolutePath();
    if (!makePrivateFolder(folder)) {
        result.problem = QStringLiteral("the data folder %1 cannot be created").arg(folder);
        return result;
    }
    SettingsLock lock(path);
    switch (lock.take(path, &result.problem)) {
    case SettingsLock::Busy:
        result.outcome = WriteResult::Busy;
        return result;
    case SettingsLock::Failed:
        return result;
    case SettingsLock::Taken:
        break;
    }
    const LoadedFile now = loadSettingsFile(path);
    QByteArray base;
    QVariantMap keptValues;
    switch (now.state) {
    case FileState::Missing:
        // An unreadable one was moved aside, but its successor could not be written yet.
        if (keptWhenMissing)
            keptValues = kept;
        break;
    case FileState::Good:
        base = now.bytes;
        break;
    case FileState::Unreadable:
        keptValues = kept;
        result.unreadable = now.problem;
        break;
    case FileState::Refused:
    case FileState::Unknown:
        result.problem = now.problem;
        return result;
    }
    const bool created = now.state == FileState::Missing;
    if (!created && ::access(QFile::encodeName(path).constData(), W_OK) != 0) {
        result.problem = QStringLiteral("%1 cannot be written").arg(path);
        return result;
    }
    QByteArray bytes;
    if (!composeSettings(path, base, keptValues, pending, &bytes, &result.values, &result.problem))
        return result;
    if (now.state == FileState::Unreadable) {
        // Kept for its owner before anything takes its place.
        result.movedTo = moveUnreadableAside(path, &result.problem);
        if (result.movedTo.isEmpty())
            return result;
    }
    // A new file beside it (data.ini.XXXXXX), renamed over it: nothing is ever opened at the
    // path itself. QSaveFile syncs before the rename but ignores a failed sync; a file the
    // disk did not take must never replace the old one, so it is synced and checked here.
    QSaveFile file(path);
    const bool whole = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() &&
                       file.flush() && ::fsync(file.handle()) == 0;
    if (!whole) {
        const int error = errno;
        file.cancelWriting(); // the new file goes with `file`
        result.problem = QStringLiteral("%1 cannot be written (%2)")
                             .arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return result;
    }
    if (!file.commit()) {
        result.problem = QStringLiteral("%1 cannot be written").arg(path);
        return result;
    }
    if (created)
        QFile::setPermissions(path,
                              QFile::permissions(path) | QFile::ReadOwner | QFile::WriteOwner);
    result.outcome = WriteResult::Written;
    result.identity = fileIdentity(path);
    return result;
}

// QSaveFile's new file for data.ini: "data.ini." and six letters or digits.
bool isSaveFileName(const QString& name) {
    static const QString prefix = QStringLiteral("data.ini.");
    if (name.size() != prefix.size() + 6 || !name.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        const QChar c = name[i];
        if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    }
    return true;
}

// The pid in ".korvelin-work-<pid>-XXXXXX"; 0 for a folder of a version that named none.
qint64 workFolderPid(const QString& name) {
    const QStringList parts = name.mid(int(sizeof(".korvelin-work-") - 1)).split(u'-');
    bool ok = false;
    const qint64 pid = parts.size() == 2 ? parts[0].toLongLong(&ok) : 0;
    return ok ? pid : 0;
}

QStringList removeLeftoversIn(const QString& folder) {
    const QString ini = folder + QStringLiteral("/data.ini");
    QStringList removed;
    qint64 lockSinceNs = 0;
    const bool lockLive = SettingsLock::heldByLiveProgram(ini, &lockSinceNs);
    if (!lockLive && QFileInfo(ini + QStringLiteral(".lock")).isFile() &&
        QFile::remove(ini + QStringLiteral(".lock")))
        removed << QStringLiteral("data.ini.lock");
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                     QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = folder + u'/' + name;
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || info.st_uid != ::geteuid())
            continue; // only the owner's own
        const qint64 changedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        // A write under a live lock may still be using what it made since it took it.
        const bool beforeLock = !lockLive || changedNs < lockSinceNs;
        if (name.startsWith(QLatin1String(".korvelin-work-")) && S_ISDIR(info.st_mode)) {
            const qint64 pid = workFolderPid(name);
            const bool stale = pid > 0
                                   ? pid != QCoreApplication::applicationPid() && processGone(pid)
                                   : beforeLock;
            if (stale && QDir(path).removeRecursively())
                removed << name;
        } else if (isSaveFileName(name) && S_ISREG(info.st_mode) && beforeLock) {
            if (QFile::remove(path))
                removed << name;
        }
    }
    return removed;
}

} // namespace

// Reads come from memory; a small data.ini that changed is read again at once, a larger one by
// the worker thread, which also does every write, in order. So a caller never waits on the
// file, its lock or its size.
class SettingsStore::Impl {
public:
    explicit Impl(QString path) : m_path(std::move(path)) {}

    const QString& path() const { return m_path; }

    QVariant value(const QString& key) {
        std::lock_guard lock(m_mutex);
        const FileIdentity now = fileIdentity(m_path);
        if (m_state == FileState::Unknown || now != m_identity) {
            if (!now.exists || now.size <= kInlineReadLimit)
                take(loadSettingsFile(m_path));
            else
                wake(true);
        }
        const auto pending = m_pending.constFind(key);
        if (pending != m_pending.constEnd())
            return *pending;
        return m_values.value(key);
    }

    void store(const SettingChanges& changes) {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        for (const auto& [key, value] : changes) {
            m_pending.insert(key, value);
            m_pendingGeneration.insert(key, m_generation);
        }
        wake(false);
    }

    bool waitUntilWritten(int ms) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] {
            return !m_working && !m_reloadWanted &&
                   (m_pending.isEmpty() || m_attempted == m_generation);
        });
        return m_pending.isEmpty();
    }

    void finish(int ms) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_worker.isRunning() || m_stopping)
                return;
            m_stopping = true;
        }
        m_changed.notify_all();
        // A worker stuck in the file system is left running here; the destructor joins it.
        if (m_worker.stopWithin(ms))
            workFolder().remove();
    }

private:
    // Any Korvelin writes is a few hundred bytes; up to this it is read at once.
    static constexpr qint64 kInlineReadLimit = 64 * 1024;

    void take(const LoadedFile& loaded) {
        m_identity = loaded.identity;
        m_state = loaded.state;
        switch (loaded.state) {
        case FileState::Missing:
            m_values.clear();
            break;
        case FileState::Good:
            m_values = loaded.values;
            break;
        case FileState::Unreadable:
            // What was read before stays: the file gets it back on the next write.
            m_unreadable = loaded.problem;
            break;
        case FileState::Refused:
            reportSettingsFailure(loaded.problem);
            break;
        case FileState::Unknown:
            break;
        }
    }

    // What a large parse freed goes back to the system (glibc keeps it in the arena
    // otherwise); the lock is not held meanwhile.
    static void handBackAfterParse(qint64 size, std::unique_lock<std::mutex>& lock) {
        if (size < kTrimAfterBytes)
            return;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
    }

    // The worker has something to do: a write, or a reload when `reload`.
    void wake(bool reload) {
        if (reload)
            m_reloadWanted = true;
        if (!m_worker.isRunning() && !m_stopping)
            m_worker.start([this] { run(); });
        m_changed.notify_all();
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_reloadWanted) {
                m_reloadWanted = false;
                const QString path = m_path;
                m_working = true;
                lock.unlock();
                qint64 size = 0;
                {
                    const LoadedFile loaded = loadSettingsFile(path);
                    size = loaded.identity.size;
                    lock.lock();
                    m_working = false;
                    take(loaded);
                }
                m_changed.notify_all();
                handBackAfterParse(size, lock);
                continue;
            }
            const bool retrying = m_lockBusy || m_writeFailing;
            const bool retryDue = retrying && Clock::now() >= m_retryAt;
            if (!m_pending.isEmpty() && (m_attempted != m_generation || retryDue)) {
                write(lock);
                handBackAfterParse(m_identity.size, lock);
                continue;
            }
            if (m_stopping)
                break;
            if (retrying && !m_pending.isEmpty())
                m_changed.wait_until(lock, m_retryAt);
            else
                m_changed.wait(lock);
        }
        m_changed.notify_all();
    }

    void write(std::unique_lock<std::mutex>& lock) {
        const QString path = m_path;
        const quint64 generation = m_generation;
        const QVariantMap pending = m_pending;
        const QVariantMap kept = m_values;
        const bool keptWhenMissing = !m_movedTo.isEmpty();
        m_working = true;
        lock.unlock();
        const WriteResult result = writeSettingsFile(path, pending, kept, keptWhenMissing);
        lock.lock();
        m_working = false;
        m_attempted = generation;
        {
            m_lockBusy = result.outcome == WriteResult::Busy;
            m_writeFailing = result.outcome == WriteResult::Failed;
            m_retryAt = Clock::now() +
                        std::chrono::milliseconds(m_writeFailing ? kFailedRetryMs : kRetryMs);
            if (!result.movedTo.isEmpty()) {
                m_movedTo = result.movedTo;
                m_unreadable = result.unreadable;
            }
            if (result.outcome == WriteResult::Written) {
                // Values set again meanwhile wait for the next write.
                for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
                    if (m_pendingGeneration.value(it.key()) <= generation) {
                        m_pending.remove(it.key());
                        m_pendingGeneration.remove(it.key());
                    }
                }
                m_values = result.values;
                m_identity = result.identity;
                m_state = FileState::Good;
                if (!m_movedTo.isEmpty())
                    reportSettingsMovedAside(m_unreadable, m_movedTo);
                m_movedTo.clear();
            } else if (result.outcome == WriteResult::Failed) {
                reportSettingsFailure(result.problem);
            }
        }
        m_changed.notify_all();
    }

    using Clock = std::chrono::steady_clock;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    const QString m_path;
    FileState m_state = FileState::Unknown;
    FileIdentity m_identity;
    QVariantMap m_values;  // what the file holds; kept when it later reads badly
    QString m_unreadable;  // why it did not read well
    QVariantMap m_pending; // set, not yet in the file
    QHash<QString, quint64> m_pendingGeneration;
    quint64 m_generation = 0;    // of the last store
    quint64 m_attempted = 0;     // of the pending values the worker last tried to write
    bool m_lockBusy = false;     // that try found the lock held by a live program
    bool m_writeFailing = false; // that try failed: tried again after kFailedRetryMs
    QString m_movedTo;           // an unreadable data.ini moved aside, not yet told
    Clock::time_point m_retryAt;
    bool m_reloadWanted = false;
    bool m_working = false;
    bool m_stopping = false;
    // Started by the first write or large read; it ends with the store (or before the page's
    // "quit" ends the process).
    korvelin::WorkerThread m_worker{QStringLiteral("korvelin-ini")};
};

SettingsStore::SettingsStore(const QString& dataFolder)
    : m_impl(std::make_unique<Impl>(dataFolder + QStringLiteral("/data.ini"))) {}

SettingsStore::~SettingsStore() {
    finish();
}

QString SettingsStore::path() const {
    return m_impl->path();
}

QVariant SettingsStore::value(const QString& key) const {
    return m_impl->value(key);
}

void SettingsStore::store(const SettingChanges& changes) {
    m_impl->store(changes);
}

void SettingsStore::store(const QString& key, const QVariant& value) {
    m_impl->store({{key, value}});
}

bool SettingsStore::waitUntilWritten(int ms) {
    return m_impl->waitUntilWritten(ms);
}

void SettingsStore::finish(int ms) {
    m_impl->finish(ms);
}

QStringList SettingsStore::removeLeftovers() {
    const QString folder = QFileInfo(m_impl->path()).absolutePath();
    const QStringList removed = removeLeftoversIn(folder);
    if (!removed.isEmpty())
        writeLog(QStringLiteral("Removed what an earlier run left in %1: %2")
                     .arg(folder, removed.join(QStringLiteral(", "))));
    return removed;
}

QString programDataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QLatin1Char('/') + kAppName;
}

std::unique_ptr<QSettings> openIniSettings(const QString& path) {
    if (path.isEmpty())
        return nullptr;
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return nullptr;
    if (!info.exists()) {
        // Creates the file only; a missing folder is left to QSettings on its first write.
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.close();
    }
    // Qt 6 reads and writes INI files as UTF-8.
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

void reportSettingsFailure(const QString& reason) {
    if (g_failureReported.exchange(true))
        return;
    tell(
        QStringLiteral("Settings cannot be stored (%1); the choices of this run are kept in memory")
            .arg(reason));
}

void markSettingsFailureReported() {
    g_failureReported.store(true);
}

void resetSettingsFailureReport() {
    g_failureReported.store(false);
    g_rewriteReported.store(false);
}

namespace {
int readInt(const QVariant& value) {
    bool ok = false;
    const int number = value.toString().trimmed().toInt(&ok);
    return ok ? number : 0;
}
} // namespace

QStringList OriginSettings::origins(List list) const {
    const QVariant raw = m_store->value(list == Allowed ? QStringLiteral("Server/AllowedOrigins")
                                                        : QStringLiteral("Server/DeniedOrigins"));
    return raw.typeId() == QMetaType::QStringList ? raw.toStringList()
                                                  : raw.toString().split(QLatin1Char(','));
}

void OriginSettings::storeOrigins(List list, const QStringList& origins) const {
    m_store->store(list == Allowed ? QStringLiteral("Server/AllowedOrigins")
                                   : QStringLiteral("Server/DeniedOrigins"),
                   origins.join(QLatin1Char(',')));
}

QVariant EffectChoiceSettings::defaultEffect() const {
    return m_store->value(QStringLiteral("AudioParam/DefaultAudio"));
}

void EffectChoiceSettings::storeDefaultEffect(int type) const {
    m_store->store(QStringLiteral("AudioParam/DefaultAudio"), type);
}

AudioParams EffectChoiceSettings::audioParams() const {
    const auto read = [this](const char* name) {
        return m_store->value(QStringLiteral("AudioParam/") + QLatin1String(name));
    };
    AudioParams params;
    if (const QVariant v = read("MColour"); v.isValid())
        params.multiColour = v.toBool();
    if (const QVariant raw = read("LabelColorMap"); raw.isValid()) {
        // Qt's INI reading turns "a,b,c" into a list; join it back so the text rule applies
        // either way.
        const QString text = raw.typeId() == QMetaType::QStringList
                                 ? raw.toStringList().join(QLatin1Char(','))
                                 : raw.toString();
        QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (parts.size() < 3)
            parts = {QStringLiteral("255"), QStringLiteral("0"), QStringLiteral("0")};
        params.red = static_cast<quint8>(parts[0].toInt());
        params.green = static_cast<quint8>(parts[1].toInt());
        params.blue = static_cast<quint8>(parts[2].toInt());
    }
    if (const QVariant v = read("SliderGain"); v.isValid())
        params.gain = readInt(v);
    if (const QVariant v = read("SliderSmooth"); v.isValid())
        params.smoothing = readInt(v);
    if (const QVariant v = read("DB"); v.isValid())
        params.gainValue = readInt(v);
    if (const QVariant v = read("Colortyp"); v.isValid())
        params.colourMode = readInt(v);
    return params;
}

QString DeviceChoiceSettings::load() const {
    return m_store->value(QStringLiteral("default/Load")).toString();
}

void DeviceChoiceSettings::storeChoice(const QString& loadTemp, std::optional<QString> load) const {
    SettingChanges changes{{QStringLiteral("default/LoadTemp"), loadTemp}};
    if (load)
        changes.append({QStringLiteral("default/Load"), *load});
    m_store->store(changes);
}

bool SessionSettings::restoreAtStart() const {
    return m_store->value(QStringLiteral("Session/RestoreAtStart")).toBool();
}

namespace {
bool trueUnlessSet(const QVariant& value) {
    return !value.isValid() || value.toBool();
}
} // namespace

bool SessionSettings::darkWhileAsleep() const {
    return trueUnlessSet(m_store->value(QStringLiteral("Session/DarkWhileAsleep")));
}

bool SessionSettings::darkWhileLocked() const {
    return trueUnlessSet(m_store->value(QStringLiteral("Session/DarkWhileLocked")));
}

QString UpdateSettings::versionUrl() const {
    return m_store->value(QStringLiteral("Update/VersionUrl")).toString().trimmed();
}

QString UpdateSettings::caFile() const {
    return m_store->value(QStringLiteral("Update/CaFile")).toString();
}

QString UpdateSettings::publicKey() const {
    return m_store->value(QStringLiteral("Update/PublicKey")).toString().trimmed();
}

bool OpenRgbSettings::server() const {
    const QVariant value = m_store->value(QStringLiteral("OpenRGB/Server"));
    return value.isValid() && value.toBool();
}

int OpenRgbSettings::port() const {
    bool ok = false;
    const int port = m_store->value(QStringLiteral("OpenRGB/Port")).toString().trimmed().toInt(&ok);
    return ok && port > 0 && port <= 65535 ? port : kDefaultPort;
}

} // namespace korvelin
