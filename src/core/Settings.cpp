#include "core/Settings.h"

#include "core/AppConstants.h"

#include "core/Log.h"
#include "core/RegularFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace korvelin {

namespace {
std::atomic<bool> g_failureReported{false};
std::atomic<bool> g_rewriteReported{false};
QMutex g_codeMutex;
QString g_deviceCodeInUse;

// A write put off by a lock that a live program holds is tried again after this.
constexpr int kRetryMs = 500;
// QLockFile's rule for a lock whose owner cannot be asked: after this long it is abandoned.
constexpr qint64 kStaleLockMs = 30000;

QString settingsPath() {
    return programDataFolder() + QStringLiteral("/data.ini");
}

void tell(const QString& text) {
    writeLog(text);
    std::fprintf(stderr, "korvelin: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void reportSettingsRewritten(const QString& reason) {
    if (g_rewriteReported.exchange(true))
        return;
    tell(QStringLiteral(
             "Settings could not be read (%1); the file was rewritten with the settings Korvelin "
             "keeps")
             .arg(reason));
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
                    // An empty lock counts as stale for everyone; it does not keep others out.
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
        return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    }

    QString m_path;
    int m_fd = -1;
};

class SettingsStore;
SettingsStore& theStore();

// data.ini as this process knows it. Everything runs under one mutex: the GUI thread's
// commands and the update worker's reads. QSettings only ever parses and writes copies in a
// private folder; data.ini itself is read and replaced here, so nothing QSettings does (its
// lock waits, its reads of whatever sits at the path) can hold the caller up.
class SettingsStore {
public:
    QVariant value(const QString& key) {
        QMutexLocker lock(&m_mutex);
        follow();
        refresh();
        const auto pending = m_pending.constFind(key);
        if (pending != m_pending.constEnd())
            return *pending;
        return m_values.value(key);
    }

    bool store(const SettingChanges& changes) {
        QMutexLocker lock(&m_mutex);
        follow();
        for (const auto& [key, value] : changes)
            m_pending.insert(key, value);
        return flush();
    }

    void retry() {
        QMutexLocker lock(&m_mutex);
        m_retryArmed = false;
        follow();
        flush();
    }

    void forgetReports() {
        QMutexLocker lock(&m_mutex);
        m_state = State::Unknown; // the next look reads the file and tells again
    }

private:
    enum class State { Unknown, Missing, Good, Unreadable, Refused };
    enum class Parse { Good, Unreadable, NoWorkFolder };

    // The data folder follows the environment (tests move it): another folder, another file.
    void follow() {
        const QString path = settingsPath();
        if (path == m_path)
            return;
        m_path = path;
        m_state = State::Unknown;
        m_identity = {};
        m_bytes.clear();
        m_values.clear();
        m_pending.clear();
    }

    void refresh() {
        const FileIdentity now = fileIdentity(m_path);
        if (m_state != State::Unknown && now == m_identity)
            return;
        const RegularRead read = readRegularFile(m_path, kSettingsSizeLimit);
        m_identity = read.identity.exists ? read.identity : now;
        switch (read.status) {
        case RegularRead::Missing:
            m_state = State::Missing;
            m_bytes.clear();
            m_values.clear();
            return;
        case RegularRead::NotRegular:
            m_state = State::Refused;
            reportSettingsFailure(notRegularText(m_path));
            return;
        case RegularRead::TooLarge:
            m_state = State::Refused;
            reportSettingsFailure(QStringLiteral("%1 is larger than 1 MiB").arg(m_path));
            return;
        case RegularRead::Failed:
            m_state = State::Refused;
            reportSettingsFailure(QStringLiteral("%1 cannot be read (%2)").arg(m_path, read.error));
            return;
        case RegularRead::Read:
            break;
        }
        QVariantMap values;
        switch (parse(read.bytes, &values, &m_unreadable)) {
        case Parse::Good:
            m_state = State::Good;
            m_bytes = read.bytes;
            m_values = values;
            return;
        case Parse::Unreadable:
            // What was read before stays: it is what the file gets back on the next write.
            m_state = State::Unreadable;
            m_bytes.clear();
            return;
        case Parse::NoWorkFolder:
            m_state = State::Refused;
            reportSettingsFailure(m_unreadable);
            return;
        }
    }

    bool flush() {
        if (m_pending.isEmpty())
            return true;
        const QString folder = QFileInfo(m_path).absolutePath();
        if (!QDir().mkpath(folder)) {
            reportSettingsFailure(
                QStringLiteral("the data folder %1 cannot be created").arg(folder));
            return false;
        }
        SettingsLock lock(m_path);
        QString lockError;
        switch (lock.take(m_path, &lockError)) {
        case SettingsLock::Busy:
            armRetry();
            return false;
        case SettingsLock::Failed:
            reportSettingsFailure(lockError);
            return false;
        case SettingsLock::Taken:
            break;
        }
        // Under the lock: what is there now.
        refresh();
        QByteArray base;
        QVariantMap kept;
        switch (m_state) {
        case State::Missing:
            break;
        case State::Good:
            base = m_bytes;
            break;
        case State::Unreadable:
            kept = m_values;
            break;
        case State::Refused:
        case State::Unknown:
            return false; // told when it was read
        }
        const QByteArray name = QFile::encodeName(m_path);
        const bool created = m_state == State::Missing;
        if (!created && ::access(name.constData(), W_OK) != 0) {
            reportSettingsFailure(QStringLiteral("%1 cannot be written").arg(m_path));
            return false;
        }
        QByteArray bytes;
        QVariantMap merged;
        QString why;
        if (!compose(base, kept, &bytes, &merged, &why)) {
            reportSettingsFailure(why);
            return false;
        }
        // A new file beside it, renamed over it: nothing is ever opened at the path itself.
        QSaveFile file(m_path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
            !file.commit()) {
            reportSettingsFailure(QStringLiteral("%1 cannot be written").arg(m_path));
            return false;
        }
        if (created)
            QFile::setPermissions(m_path, QFile::permissions(m_path) | QFile::ReadOwner |
                                              QFile::WriteOwner);
        const bool rewritten = m_state == State::Unreadable;
        m_state = State::Good;
        m_identity = fileIdentity(m_path);
        m_bytes = bytes;
        m_values = merged;
        m_pending.clear();
        if (rewritten)
            reportSettingsRewritten(m_unreadable);
        return true;
    }

    void armRetry() {
        QCoreApplication* app = QCoreApplication::instance();
        if (m_retryArmed || !app)
            return;
        m_retryArmed = true;
        // The timer lives on the application's thread, whichever thread stored.
        QMetaObject::invokeMethod(
            app,
            [] {
                QTimer::singleShot(kRetryMs, QCoreApplication::instance(),
                                   [] { theStore().retry(); });
            },
            Qt::QueuedConnection);
    }

    // A fresh name in the private folder; empty when there is none (`*why` says so).
    QString workFile(QString* why) {
        if (!m_work || !QFileInfo::exists(m_work->path())) {
            m_work = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                     QStringLiteral("/korvelin-settings-XXXXXX"));
            if (!m_work->isValid()) {
                *why = QStringLiteral("no work folder can be made in %1").arg(QDir::tempPath());
                m_work.reset();
                return {};
            }
        }
        return m_work->filePath(QStringLiteral("%1.ini").arg(++m_workCount));
    }

    static bool writeBytes(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(bytes) == bytes.size() && file.flush();
    }

    static void removeWork(const QString& path) {
        QFile::remove(path);
        QFile::remove(path + QStringLiteral(".lock"));
    }

    Parse parse(const QByteArray& bytes, QVariantMap* values, QString* problem) {
        values->clear();
        if (bytes.contains('\0')) {
            *problem = QStringLiteral("%1 holds binary data").arg(m_path);
            return Parse::Unreadable;
        }
        if (bytes.trimmed().isEmpty())
            return Parse::Good;
        QString why;
        const QString work = workFile(&why);
        if (work.isEmpty() || !writeBytes(work, bytes)) {
            *problem = why.isEmpty()
                           ? QStringLiteral("a work copy of %1 cannot be made").arg(m_path)
                           : why;
            removeWork(work);
            return Parse::NoWorkFolder;
        }
        bool readable = true;
        {
            QSettings ini(work, QSettings::IniFormat);
            const QStringList keys = ini.allKeys(); // parses every section
            readable = ini.status() == QSettings::NoError;
            if (readable) {
                for (const QString& key : keys)
                    values->insert(key, ini.value(key));
            }
        }
        removeWork(work);
        if (readable)
            return Parse::Good;
        values->clear();
        *problem = QStringLiteral("%1 is not in INI format").arg(m_path);
        return Parse::Unreadable;
    }

    // `base` (data.ini as read) with `kept` and the pending values set, as QSettings writes it.
    bool compose(const QByteArray& base, const QVariantMap& kept, QByteArray* bytes,
                 QVariantMap* merged, QString* why) {
        const QString work = workFile(why);
        if (work.isEmpty())
            return false;
        bool ok = writeBytes(work, base);
        if (ok) {
            QSettings ini(work, QSettings::IniFormat);
            for (auto it = kept.constBegin(); it != kept.constEnd(); ++it)
                ini.setValue(it.key(), it.value());
            for (auto it = m_pending.constBegin(); it != m_pending.constEnd(); ++it)
                ini.setValue(it.key(), it.value());
            ini.sync();
            ok = ini.status() == QSettings::NoError;
            if (ok) {
                const QStringList keys = ini.allKeys();
                for (const QString& key : keys)
                    merged->insert(key, ini.value(key));
            }
        }
        RegularRead written;
        if (ok)
            written = readRegularFile(work, kSettingsSizeLimit);
        removeWork(work);
        if (ok && written.status == RegularRead::TooLarge) {
            // It could not be read back at the next start.
            *why = QStringLiteral("%1 would be larger than 1 MiB").arg(m_path);
            return false;
        }
        if (!ok || written.status != RegularRead::Read) {
            *why = QStringLiteral("%1 cannot be written (its new text cannot be made in %2)")
                       .arg(m_path, QDir::tempPath());
            return false;
        }
        *bytes = written.bytes;
        return true;
    }

    QMutex m_mutex;
    QString m_path;
    State m_state = State::Unknown;
    FileIdentity m_identity;
    QByteArray m_bytes;    // data.ini as last read or written, while it reads well
    QVariantMap m_values;  // its values; kept when the file later reads badly
    QString m_unreadable;  // why it did not read well
    QVariantMap m_pending; // set, not yet in the file
    bool m_retryArmed = false;
    std::unique_ptr<QTemporaryDir> m_work;
    quint64 m_workCount = 0;
};

SettingsStore& theStore() {
    static SettingsStore instance;
    return instance;
}
} // namespace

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

QVariant readSetting(const QString& key) {
    return theStore().value(key);
}

bool storeSettings(const SettingChanges& changes) {
    return theStore().store(changes);
}

bool storeSetting(const QString& key, const QVariant& value) {
    return storeSettings({{key, value}});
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
    theStore().forgetReports();
}

void setDeviceCodeInUse(const QString& code) {
    QMutexLocker lock(&g_codeMutex);
    g_deviceCodeInUse = code;
}

QString savedDeviceCode() {
    {
        QMutexLocker lock(&g_codeMutex);
        if (!g_deviceCodeInUse.isEmpty())
            return g_deviceCodeInUse;
    }
    const QVariant load = readSetting(QStringLiteral("default/Load"));
    if (!load.isValid())
        return {};
    const QByteArray text = load.toString().toUtf8();
    const QJsonObject data =
        QJsonDocument::fromJson(text).object().value(QStringLiteral("Data")).toObject();
    QString code = data.value(QStringLiteral("Uuid")).toString();
    if (code.size() > 2)
        code.remove(0, 2);
    return code;
}

namespace {
int readInt(const QVariant& value) {
    bool ok = false;
    const int number = value.toString().trimmed().toInt(&ok);
    return ok ? number : 0;
}
} // namespace

AudioParams readAudioParams() {
    AudioParams params;
    if (const QVariant v = readSetting(QStringLiteral("AudioParam/MColour")); v.isValid())
        params.multiColour = v.toBool();
    if (const QVariant raw = readSetting(QStringLiteral("AudioParam/LabelColorMap"));
        raw.isValid()) {
        // QSettings turns "a,b,c" into a list; join it back so the text rule applies either way.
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
    if (const QVariant v = readSetting(QStringLiteral("AudioParam/SliderGain")); v.isValid())
        params.gain = readInt(v);
    if (const QVariant v = readSetting(QStringLiteral("AudioParam/SliderSmooth")); v.isValid())
        params.smoothing = readInt(v);
    if (const QVariant v = readSetting(QStringLiteral("AudioParam/DB")); v.isValid())
        params.gainValue = readInt(v);
    if (const QVariant v = readSetting(QStringLiteral("AudioParam/Colortyp")); v.isValid())
        params.colourMode = readInt(v);
    return params;
}

} // namespace korvelin
