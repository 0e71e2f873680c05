#pragma once
// Which web pages may open the page's WebSocket, for connections of Korvelin's own user (the
// control port refuses all others), and when the user may be asked about one. Local
// programs send no Origin. Of the pages on loopback only Korvelin's own preview page,
// http://127.0.0.1:<control port>, is trusted: any local user may serve a page on another
// port, on another 127/8 address or on [::1] (where Korvelin does not listen, and which
// browsers try first for "localhost"). An opaque origin ("null" of a local file or a sandboxed
// frame, "file://") is always refused: it would let in every such page at once. Any other origin
// needs the user's consent: listed in data.ini "Server/AllowedOrigins" (comma-separated) or,
// for an https origin only, allowed when asked.
//
// GUI thread only.

#include "core/Settings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace korvelin {

class OriginPolicy : public QObject {
    Q_OBJECT
public:
    enum class Decision { Allowed, Refused, Ask };

    // The question about an origin cannot be flooded: one window at a time, the next one
    // not before this long after the last one closed, and the origins already asked about
    // (never asked again while remembered) bounded, the oldest forgotten first.
    static constexpr int kOriginPromptIntervalMs = 60 * 1000;
    static constexpr int kMaxAskedOrigins = 64;

    // The lists are read at each decision; the store must outlive the policy. `controlPort`
    // is the port the preview page is served on; 0: no page of Korvelin's own is trusted.
    explicit OriginPolicy(OriginSettings settings, quint16 controlPort = 0,
                          QObject* parent = nullptr);

    Decision decideOrigin(const QString& origin) const;
    // The origin of the preview page on `controlPort` ("http://127.0.0.1:5170").
    static QString ownPageOrigin(quint16 controlPort);
    bool isOwnPageOrigin(const QString& origin) const;
    // "https://host" or "https://host:port" and nothing more: the only kind the user is asked
    // about. A plain http page can be rewritten by anyone on the way.
    static bool isAskableOrigin(const QString& origin);
    static bool isOpaqueOrigin(const QString& origin);

    // The user's answer for an origin: kept for this run and stored in data.ini
    // ("Server/AllowedOrigins" or "Server/DeniedOrigins"); never for an opaque origin.
    void setOriginAllowed(const QString& origin, bool allowed);

    // Whether the user may be asked about `origin` now. When true the question counts as
    // open (none other until originPromptClosed) and the origin as asked about.
    bool beginQuestion(const QString& origin);
    // Tests only: another interval between two questions.
    void setPromptIntervalMs(int ms) { m_promptIntervalMs = ms; }

public Q_SLOTS:
    // The window of the last question is gone, answered or not.
    void originPromptClosed();

private:
    OriginSettings m_settings;
    QString m_ownOrigin;            // empty without a control port
    QSet<QString> m_allowedOrigins; // answered by the user during this run
    QSet<QString> m_deniedOrigins;
    QStringList m_askedOrigins; // oldest first, at most kMaxAskedOrigins
    bool m_promptOpen = false;
    QElapsedTimer m_sincePromptClosed; // invalid until a question has closed
    int m_promptIntervalMs = kOriginPromptIntervalMs;
};

} // namespace korvelin
