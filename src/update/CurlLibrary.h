#pragma once
// libcurl is loaded on the first transfer, not at start: a tray program that checks for an
// update once a day should not keep curl's TLS, Kerberos and LDAP libraries mapped all day.

#include <QString>
#include <curl/curl.h>

namespace korvelin {

struct CurlApi {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
};

// The loaded and initialised library (kept for the life of the process), or nullptr when it
// cannot be loaded; `error` then says why. Thread-safe; only the first call loads.
const CurlApi* curlApi(QString* error = nullptr);

} // namespace korvelin
