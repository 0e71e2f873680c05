#include "app/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace korvelin {

QString catalogueName(const QLocale& locale) {
    // The first language the desktop asks for decides; LANGUAGE may name several.
    const QStringList languages = locale.uiLanguages();
    const QLocale first = languages.isEmpty() ? locale : QLocale(languages.first());
    return first.language() == QLocale::Chinese ? QStringLiteral("zh_CN") : QStringLiteral("en");
}

bool installOwnersLanguage(QCoreApplication& app) {
    const QString name = catalogueName(QLocale::system());
    // Qt's own texts (the buttons of a message box, --help's headings), where Qt's catalogues
    // are installed.
    auto* qt = new QTranslator(&app);
    if (qt->load(QStringLiteral("qtbase_") + name,
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
    // Korvelin's catalogues are compiled into the program (src/app/CMakeLists.txt).
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral(":/i18n/korvelin_") + name)) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace korvelin
