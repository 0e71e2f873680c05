/*
 * Loads libcurl at run time, resolves the functions listed in CurlApi and runs curl's global
 * start-up, all inside the first call of curlApi(). The outcome, good or bad, sits in one static
 * Loaded that later calls read.
 */
#include "update/CurlLibrary.h"

#include <QLibrary>
#include <mutex>

namespace korvelin {

namespace {

struct Loaded {
    CurlApi api{};
    bool ok = false;
    QString error;
};

// Stores the address of `name` in `to`. `error` keeps the first missing name, as later misses find
// it filled.
template <typename F> bool resolve(QLibrary& library, const char* name, F* to, QString* error) {
    *to = reinterpret_cast<F>(library.resolve(name));
    if (!*to && error->isEmpty())
        *error = QStringLiteral("%1 lacks %2").arg(library.fileName(), QString::fromLatin1(name));
    return *to != nullptr;
}

Loaded load() {
    Loaded loaded;
    // The soname the headers were built for; never unloaded.
    QLibrary library(QStringLiteral("curl"), 4);
    if (!library.load()) {
        loaded.error = QStringLiteral("cannot load libcurl: %1").arg(library.errorString());
        return loaded;
    }
    CURLcode (*globalInit)(long) = nullptr;
    CurlApi& api = loaded.api;
    bool ok = resolve(library, "curl_global_init", &globalInit, &loaded.error);
    // `&& ok` comes last so that resolve() still runs for each name after a miss.
    ok = resolve(library, "curl_easy_init", &api.easy_init, &loaded.error) && ok;
    ok = resolve(library, "curl_easy_setopt", &api.easy_setopt, &loaded.error) && ok;
    ok = resolve(library, "curl_easy_perform", &api.easy_perform, &loaded.error) && ok;
    ok = resolve(library, "curl_easy_getinfo", &api.easy_getinfo, &loaded.error) && ok;
    ok = resolve(library, "curl_easy_cleanup", &api.easy_cleanup, &loaded.error) && ok;
    ok = resolve(library, "curl_easy_strerror", &api.easy_strerror, &loaded.error) && ok;
    if (!ok)
        return loaded;
    // Must precede the first handle; running under call_once also keeps two threads from starting
    // curl at the same time.
    const CURLcode rc = globalInit(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        loaded.error = QStringLiteral("libcurl did not start: %1")
                           .arg(QString::fromUtf8(api.easy_strerror(rc)));
        return loaded;
    }
    loaded.ok = true;
    return loaded;
}

} // namespace

const CurlApi* curlApi(QString* error) {
    static std::once_flag once;
    static Loaded loaded;
    // Callers arriving meanwhile wait here. A failed load is remembered too and not tried again.
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.ok && error)
        *error = loaded.error;
    return loaded.ok ? &loaded.api : nullptr;
}

} // namespace korvelin
