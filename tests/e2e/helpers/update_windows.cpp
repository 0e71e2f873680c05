// Shows one of the update's windows, as Korvelin shows them, on the desktop it is started on,
// and prints how the person answered it: the tests answer from outside, through the desktop.
//   update_windows offer      the offer's box; prints "yes" or "no"
//   update_windows notice     the offer a packaged program gets (OK only); prints "closed"
//   update_windows done PATH  the download window after a download; prints "next PATH" for
//                             "完成", and "closed" when it goes
//   update_windows failed WHY the download window after a failure; prints "closed"
#include "app/DesktopHooks.h"
#include "update/QDownFileDialog.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>

namespace {

void answer(const QString& text) {
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // As in Korvelin, which lives on without windows.
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = app.arguments();
    const QString what = args.value(1);
    if (what == QLatin1String("offer") || what == QLatin1String("notice")) {
        // Asked once the loop runs, as the update offer asks from the GUI thread's loop.
        QTimer::singleShot(0, &app, [&] {
            const bool question = what == QLatin1String("offer");
            const bool yes = korvelin::askInMessageBox(
                QStringLiteral("Korvelin 发现新的版本: v1.0.0.6"), question);
            answer(question ? (yes ? QStringLiteral("yes") : QStringLiteral("no"))
                            : QStringLiteral("closed"));
            app.quit();
        });
        return app.exec();
    }
    if (what == QLatin1String("done") || what == QLatin1String("failed")) {
        QDownFileDialog dialog;
        QObject::connect(&dialog, &QDownFileDialog::DownSucceedNext, &app,
                         [&](const QString& path) { answer(QStringLiteral("next ") + path); });
        dialog.show();
        dialog.on_Out_Step(1048576, 1048576, 100);
        dialog.on_DownFileFinish(what == QLatin1String("done") ? 0 : 1, args.value(2));
        // Its buttons and Escape only hide it.
        QTimer gone;
        QObject::connect(&gone, &QTimer::timeout, &app, [&] {
            if (!dialog.isVisible()) {
                answer(QStringLiteral("closed"));
                app.quit();
            }
        });
        gone.start(50);
        return app.exec();
    }
    std::fprintf(stderr, "update_windows: offer | notice | done PATH | failed WHY\n");
    return 2;
}
