#pragma once
// The owner's language: the texts Korvelin shows a person (tray, windows, pop-ups, --help,
// command-line messages) go through Qt's translation system. The Chinese texts are the source
// texts and stay on a Chinese locale; every other locale gets the English catalogue. Replies
// to the page, log lines and stored values never go through it.

#include <QString>

class QCoreApplication;
class QLocale;

namespace korvelin {

// The catalogue for `locale`: "zh_CN" for any Chinese one, "en" for every other.
QString catalogueName(const QLocale& locale);

// Installs the catalogue of the desktop's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as
// QLocale::system() reads them) into `app`, which owns it. False when the catalogue cannot be
// loaded; the source texts are shown then.
bool installOwnersLanguage(QCoreApplication& app);

} // namespace korvelin
