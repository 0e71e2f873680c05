// The owner's language: the desktop's locale picks the catalogue of what Korvelin shows, and
// nothing the page, the log or data.ini reads changes with it.
#include "TestSupport.h"
#include "app/PortReclaim.h"
#include "app/Translations.h"
#include "app/TrayIcon.h"
#include "app/UpdateOffer.h"

#include <QAction>
#include <QApplication>
#include <QJsonObject>
#include <QLocale>
#include <QMenu>
#include <QProcess>
#include <QTest>
#include <QTranslator>
#include <cstdio>
#include <cstring>

using namespace testsupport;

namespace {
// The process environment for `lang`, as a desktop session sets it.
QProcessEnvironment localeEnvironment(QProcessEnvironment env, const QString& lang) {
    // These variables take precedence over LANG. If one stayed set in the environment of whoever
    // runs the tests, it would decide the language in place of `lang`.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        env.remove(QString::fromLatin1(name));
    env.insert("LANG", lang);
    return env;
}

// Run as a child under a chosen locale: the catalogue goes in as start-up installs it, a
// keyboard is refused, and the tray's menu is printed, one entry a line.
int printTrayMenu(int argc, char** argv) {
    // This needs a process of its own, because Qt takes the system locale from the environment and
    // a process can hold only one application object at a time.
    QApplication app(argc, argv);
    // The translator goes in before the tray exists, since a text already fetched through tr()
    // does not change when a translator is installed later.
    korvelin::installOwnersLanguage(app);
    TrayIcon tray;
    // The id given here is what appears in brackets in the menu's first entry.
    tray.offerKeyboardAccess(QStringLiteral("1a2c:9d3e:01"), QStringLiteral("refused"));
    for (const QAction* action : tray.menu()->actions())
        std::printf("%s\n", action->text().toUtf8().constData());
    return 0;
}

// Starts this same test program again with the flag that main() looks for. On a timeout or a
// non-zero exit the returned text equals no expected menu, so the caller's comparison fails and
// shows the child's error output.
QByteArray trayMenuUnder(const QString& lang) {
    QProcess child;
    child.setProcessEnvironment(localeEnvironment(QProcessEnvironment::systemEnvironment(), lang));
    child.start(QCoreApplication::applicationFilePath(), {"--print-tray-menu"});
    if (!child.waitForFinished(20000) || child.exitCode() != 0)
        return "child failed: " + child.readAllStandardError();
    return child.readAllStandardOutput();
}
} // namespace

// The choice of catalogue and the shown texts are checked in this process. The tray's menu, the
// command line and the page need a locale set from outside, so these run in child processes with
// their own environment.
class TestLanguage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void catalogueOfEachLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("catalogue");
        QTest::newRow("Chinese, China") << "zh_CN"
                                        << "zh_CN";
        QTest::newRow("Chinese, Taiwan") << "zh_TW"
                                         << "zh_CN";
        // Locales other than Chinese fall back to English, as the German and C rows show, while
        // Taiwan shares the one Chinese catalogue.
        QTest::newRow("English") << "en_US"
                                 << "en";
        QTest::newRow("German") << "de_DE"
                                << "en";
        QTest::newRow("C") << "C"
                           << "en";
    }
    void catalogueOfEachLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, catalogue);
        QCOMPARE(korvelin::catalogueName(QLocale(locale)), catalogue);
    }

    // The whole menu in one language: English on an English locale and any other that is not
    // Chinese, the Chinese source texts on a Chinese one.
    void trayMenuFollowsLang_data() {
        // The column holds the child's complete output in UTF-8, one line per entry, so an
        // additional, missing or reordered entry fails the comparison as well.
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QByteArray>("menu");
        QTest::newRow("en_US") << "en_US.UTF-8"
                               << QByteArray("Allow keyboard access (1a2c:9d3e:01)…\nQuit\n");
        QTest::newRow("fr_FR") << "fr_FR.UTF-8"
                               << QByteArray("Allow keyboard access (1a2c:9d3e:01)…\nQuit\n");
        QTest::newRow("zh_CN") << "zh_CN.UTF-8"
                               << QByteArray("允许访问键盘 (1a2c:9d3e:01)…\n关闭\n");
    }
    void trayMenuFollowsLang() {
        QFETCH(QString, lang);
        QFETCH(QByteArray, menu);
        QCOMPARE(trayMenuUnder(lang), menu);
    }

    // Texts that are logged as they stand and shown translated: the English catalogue's
    // against the source that the log keeps.
    void shownAndLoggedTexts() {
        QTranslator english;
        // The catalogue is read from the resources built into the program; QTranslator adds the
        // .qm suffix itself when the bare name is not found.
        QVERIFY(english.load(QStringLiteral(":/i18n/korvelin_en")));
        QVERIFY(QCoreApplication::installTranslator(&english));
        const QString offer = QStringLiteral("Korvelin_v1-0-0-5 发现新的版本: v1.0.0.6\n"
                                             "请使用系统的软件包管理器安装更新");
        // The function gets the finished Chinese text, not its parts, and the program name and the
        // version number in it must come through unchanged.
        const QString shownOffer = korvelin::shownUpdateOffer(offer);
        const QString shownFailure = korvelin::shownPortReclaimFailure(5170);
        // Fetched while the English translator is still installed; otherwise the check could not
        // show that the logged text ignores it.
        const QString loggedFailure = korvelin::portReclaimFailureText(5170);
        // The texts are collected first and compared after the removal, because a failing QCOMPARE
        // returns at once. This way no test that follows runs with the English texts still
        // installed.
        QCoreApplication::removeTranslator(&english);
        QCOMPARE(shownOffer, QStringLiteral("Korvelin_v1-0-0-5 has found a new version: v1.0.0.6\n"
                                            "Please install the update with the system's "
                                            "package manager"));
        QCOMPARE(shownFailure, QStringLiteral("Korvelin started, but port 5170 cannot be opened: "
                                              "another program holds it. Korvelin ends."));
        QCOMPARE(loggedFailure,
                 QStringLiteral(" 插件启动成功 端口:5170建立失败! 被其他应用占用,无法启动"));
    }

    // --help and the command line's messages, from the program itself.
    void commandLineFollowsLang_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QByteArray>("helpLine");
        QTest::addColumn<QByteArray>("badPort");
        // Each row pairs the first line of the description with the whole error output for a bad
        // port, including the hint on its second line.
        QTest::newRow("en_US") << "en_US.UTF-8"
                               << QByteArray(
                                      "Korvelin: music-rhythm lighting for Tovix keyboards.\n")
                               << QByteArray("korvelin: Invalid port: x\nTry 'korvelin --help'.\n");
        QTest::newRow("zh_CN") << "zh_CN.UTF-8"
                               << QByteArray("Korvelin:Tovix 键盘的音乐律动灯光。\n")
                               << QByteArray(
                                      "korvelin: 无效的端口: x\n请尝试 'korvelin --help'。\n");
    }
    void commandLineFollowsLang() {
        QFETCH(QString, lang);
        QFETCH(QByteArray, helpLine);
        QFETCH(QByteArray, badPort);
        const QProcessEnvironment env =
            localeEnvironment(QProcessEnvironment::systemEnvironment(), lang);
        QProcess help;
        help.setProcessEnvironment(env);
        help.start(QStringLiteral(KORVELIN_BIN), {"--help"});
        QVERIFY(help.waitForFinished(10000));
        const QByteArray text = help.readAllStandardOutput();
        // The usage line is expected in English under both locales; the translated description
        // follows it directly. The options listed after that are not compared.
        QVERIFY2(text.startsWith("Usage: korvelin [options] [URL...]\n" + helpLine),
                 text.constData());
        QProcess bad;
        bad.setProcessEnvironment(env);
        // "x" is not a number, so korvelin must stop with exit code 2 and write the message to
        // standard error, without opening a port.
        bad.start(QStringLiteral(KORVELIN_BIN), {"--port", "x"});
        QVERIFY(bad.waitForFinished(10000));
        QCOMPARE(bad.exitCode(), 2);
        QCOMPARE(bad.readAllStandardError(), badPort);
    }

    // The page reads the same bytes under either locale, and the log keeps its source texts.
    void pageAndLogIgnoreTheLocale() {
        // Holds one list of replies per locale, in the order of the loop: index 0 for English,
        // index 1 for Chinese.
        QList<QStringList> replies;
        for (const QString& lang : {QStringLiteral("en_US.UTF-8"), QStringLiteral("zh_CN.UTF-8")}) {
            // A fresh home for each locale means that the log read below comes from this run
            // alone.
            TempHome home;
            KorvelinProcess korvelin(home);
            korvelin.setEnvironment(localeEnvironment(home.environment(), lang));
            const quint16 port = freeTcpPort();
            QVERIFY(korvelin.start({}, port));
            WsClient page;
            QVERIFY(page.connectTo(port));
            QStringList got;
            // Every one answers with a message of its own; none needs a keyboard.
            const QStringList commands = {
                QStringLiteral("not json"), commandText(1, "ChangeDevice"),
                commandText(2, "ChangeDevice", QJsonObject{}),
                commandText(3, "GetSupportedEffects"),
                commandText(4, "ChangeEffect", QJsonObject{{"Mode", 172}})};
            for (const QString& command : commands) {
                // The next command waits for the reply to this one, so the position in `got` tells
                // which command a reply belongs to.
                page.send(command);
                got << page.nextText(10000);
            }
            replies << got;
            QVERIFY2(home.readLog().contains(
                         QStringLiteral(" 插件启动成功 服务端口:%1 已打开").arg(port).toUtf8()),
                     home.readLog().constData());
        }
        // Compared with each other first, so a difference between the locales shows up as such
        // before the exact texts are checked.
        QCOMPARE(replies[0], replies[1]);
        // The first command is not JSON and has no id to give back, so its reply carries ComdId
        // 999 and the Cmd "NULL"; the others return the ids 1 to 4 that they were sent with.
        QCOMPARE(replies[0],
                 (QStringList{
                     QStringLiteral(R"({"Cmd":"NULL","Code":10,"ComdId":999,"message":)"
                                    R"("WebSocketServer_Parse 212 json 消息解析异常"})"),
                     statusText(1, "ChangeDevice", 1,
                                QStringLiteral("解析参数异常 Object[Data].isNull()")),
                     statusText(2, "ChangeDevice", 1,
                                QStringLiteral("解析参数异常未发现Uuid  DataObj[Uuid].isNull()")),
                     statusText(3, "GetSupportedEffects", 2,
                                QStringLiteral("未初始化 hid 对象 无法获取 律动效果模式")),
                     statusText(4, "ChangeEffect", 9,
                                QStringLiteral("WebSocketServer_Parse row:104 未发现设备"))}));
    }
};

// Written by hand in place of QTEST_MAIN, because the flag has to be handled before an application
// object exists: printTrayMenu() creates its own.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--print-tray-menu") == 0)
        return printTrayMenu(argc, argv);
    QApplication app(argc, argv);
    TestLanguage test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_language.moc"
