/*
 * Turns a keyboard's hexadecimal ids into a run of the privileged helper, and the run's exit code
 * into a line of text. runAllowKeyboard parses its argument, has completeAllowKeyboard fill in a
 * missing interface from sysfs, then blocks on the helper with the terminal forwarded.
 * KeyboardAccessRequest runs the same kind of command in the background and reports through its
 * finished signal; its start() takes the request as given and looks up no interface. Both paths
 * build the command with allowKeyboardCommand and word outcomes through outcomeText, which yields
 * either the source text or its translation.
 */
#include "app/KeyboardAccess.h"

#include "core/Log.h"
#include "device/hid/HidrawTransport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cstdio>
#include <unistd.h>

namespace korvelin {

namespace {
constexpr const char* kHelperName = "korvelin-allow-keyboard";
// pkexec's own codes: the user dismissed the authentication, or was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

// A text that is both logged and shown: the log keeps the source, the person reads the
// translation.
QString text(const char* source, bool shown) {
    // translate() gets a variable here, which the extraction of translatable strings cannot
    // follow, so callers mark their literals with QT_TRANSLATE_NOOP.
    return shown ? QCoreApplication::translate("KeyboardAccess", source)
                 : QString::fromUtf8(source);
}

// %1 takes the helper's first line, or the exit code when the helper wrote nothing.
const char* const kNotAllowed =
    QT_TRANSLATE_NOOP("KeyboardAccess", "Keyboard access was not allowed: %1");

QString firstLine(const QByteArray& text) {
    const QString line = QString::fromUtf8(text).trimmed().section(QLatin1Char('\n'), 0, 0);
    // 25 is the length of the prefix with its colon and space, so "korvelin-allow-keyboard: no
    // such device" becomes "no such device". The literal and the count must change together.
    return line.startsWith(QLatin1String("korvelin-allow-keyboard: ")) ? line.mid(25) : line;
}
} // namespace

// On failure the reason goes into *error, which must not be null; on success *error is left
// untouched.
std::optional<AllowKeyboardRequest> parseAllowKeyboard(const QString& text, QString* error) {
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})(?::([0-9A-Fa-f]{1,2}))?$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch()) {
        *error = QCoreApplication::translate("KeyboardAccess",
                                             "--allow-keyboard takes VID:PID[:INTERFACE] in "
                                             "hexadecimal, for example 1a2c:9d3e:01");
        return std::nullopt;
    }
    // Lower case is the form the struct promises, and the helper gets these texts as they are.
    // "1A2C:9D3E:1" becomes "1a2c", "9d3e" and, after the padding below, "01".
    AllowKeyboardRequest request{m.captured(1).toLower(), m.captured(2).toLower(), {}};
    // Without the third group the interface stays empty, which tells completeAllowKeyboard to look
    // it up.
    if (m.hasCaptured(3))
        request.interface = m.captured(3).toLower().rightJustified(2, QLatin1Char('0'));
    return request;
}

QString allowKeyboardHelperPath() {
    const QString here = QCoreApplication::applicationDirPath();
    const QString beside = here + QLatin1Char('/') + QLatin1String(kHelperName);
    // A file that exists but cannot be executed does not count, and the installed path is used
    // instead.
    if (QFileInfo(beside).isExecutable())
        return beside;
    // The macro is a string literal joined at compile time and taken relative to the executable's
    // folder. cleanPath folds ".." steps in the text alone; whether the helper exists there shows
    // only when it is started.
    return QDir::cleanPath(here + QStringLiteral("/" KORVELIN_HELPER_FROM_BIN));
}

QStringList allowKeyboardCommand(const AllowKeyboardRequest& request, bool asRoot) {
    QStringList command;
    if (!asRoot)
        command << QStringLiteral("pkexec");
    // The helper takes its arguments by position: vendor, product, then the interface if there is
    // one.
    command << allowKeyboardHelperPath() << request.vendorId << request.productId;
    if (!request.interface.isEmpty())
        command << request.interface;
    return command;
}

// The first matching node in the listing wins. Node names and ids are checked before the interface
// text is read, and an empty result means that no node matched.
QString lightingInterfaceOf(const QString& sysfsRoot, const QString& vendorId,
                            const QString& productId) {
    const QStringList nodes = QDir(sysfsRoot + QStringLiteral("/class/hidraw"))
                                  .entryList(QDir::AllEntries | QDir::System);
    for (const QString& node : nodes) {
        // The listing also holds "." and "..", which this test drops.
        if (!node.startsWith(QLatin1String("hidraw")))
            continue;
        const HidrawNodeFacts facts =
            readHidrawNodeFacts(sysfsRoot, QStringLiteral("/dev/") + node);
        // The ids are compared as numbers, so the letter case of the arguments does not matter. A
        // negative interface number means there is none to name, and such a node is passed over.
        if (facts.found && facts.interfaceNumber >= 0 &&
            facts.vendorId == vendorId.toUShort(nullptr, 16) &&
            facts.productId == productId.toUShort(nullptr, 16) && mayCarryLighting(facts.lengths)) {
            // On USB the interface says its number itself (hex); the phys names it elsewhere.
            QFile number(sysfsRoot + QStringLiteral("/class/hidraw/") + node +
                         QStringLiteral("/device/../bInterfaceNumber"));
            if (number.open(QIODevice::ReadOnly)) {
                // The attribute ends in a line break, hence the trimming. Anything but two
                // characters falls through to the number from the node's facts.
                const QString text = QString::fromLatin1(number.read(8)).trimmed().toLower();
                if (text.size() == 2)
                    return text;
            }
            // Two hex digits padded with a zero: interface 1 gives "01" and interface 10 gives
            // "0a".
            return QStringLiteral("%1").arg(facts.interfaceNumber, 2, 16, QLatin1Char('0'));
        }
    }
    return {};
}

// An empty return means success, with request->interface filled in; a text is the refusal to show.
// An interface already given is kept without checking that such a keyboard is connected.
QString completeAllowKeyboard(AllowKeyboardRequest* request, const QString& sysfsRoot) {
    if (!request->interface.isEmpty())
        return {};
    request->interface = lightingInterfaceOf(sysfsRoot, request->vendorId, request->productId);
    if (!request->interface.isEmpty())
        return {};
    const QString which = request->vendorId + QLatin1Char(':') + request->productId;
    // %1 stands twice in the text, and the single arg() replaces both.
    return QCoreApplication::translate("KeyboardAccess",
                                       "No keyboard %1 is connected and no interface was given: "
                                       "a line for every interface would open its typing "
                                       "interface too, so none is written. Once the keyboard is "
                                       "plugged in, run: korvelin --allow-keyboard %1")
        .arg(which);
}

namespace {
// The order of the tests matters: 0 passes on the helper's line, 126 is a dismissal whatever was
// written, and 127 means "not authorised" only when there is no output. The rest, a 127 with
// output included, gives the helper's reason.
QString outcomeText(int exitCode, const QByteArray& helperOutput, bool shown) {
    // The helper's own line (what it did, or why not) is its text, shown as it is.
    if (exitCode == 0)
        return firstLine(helperOutput);
    if (exitCode == kPkexecDismissed)
        return text(QT_TRANSLATE_NOOP("KeyboardAccess", "Keyboard access was not allowed: the "
                                                        "authentication was dismissed"),
                    shown);
    if (exitCode == kPkexecRefused && helperOutput.trimmed().isEmpty())
        return text(
            QT_TRANSLATE_NOOP("KeyboardAccess", "Keyboard access was not allowed: not authorised"),
            shown);
    const QString reason = firstLine(helperOutput);
    // Exit code 3 without output reads "Keyboard access was not allowed: exit code 3"; with
    // output, the helper's first line stands in place of "exit code 3".
    return text(kNotAllowed, shown)
        .arg(reason.isEmpty()
                 ? text(QT_TRANSLATE_NOOP("KeyboardAccess", "exit code %1"), shown).arg(exitCode)
                 : reason);
}
} // namespace

QString allowKeyboardOutcome(int exitCode, const QByteArray& helperOutput) {
    return outcomeText(exitCode, helperOutput, false);
}

QString shownAllowKeyboardOutcome(int exitCode, const QByteArray& helperOutput) {
    return outcomeText(exitCode, helperOutput, true);
}

// Returns 2 for an argument that does not parse and 1 when no interface is found or the helper
// cannot be run to a normal end; otherwise the helper's or pkexec's own code is passed through.
int runAllowKeyboard(const QString& argument, const QString& sysfsRoot) {
    QString error;
    std::optional<AllowKeyboardRequest> request = parseAllowKeyboard(argument, &error);
    if (!request) {
        std::fprintf(stderr, "korvelin: %s\n", qPrintable(error));
        return 2;
    }
    // Noted before completeAllowKeyboard fills the field in, since afterwards a found interface
    // looks the same as a given one.
    const bool lookedUp = request->interface.isEmpty();
    const QString refusal = completeAllowKeyboard(&*request, sysfsRoot);
    if (!refusal.isEmpty()) {
        std::fprintf(stderr, "korvelin: %s\n", qPrintable(refusal));
        return 1;
    }
    if (lookedUp) {
        std::printf("%s\n", qPrintable(QCoreApplication::translate(
                                           "KeyboardAccess", "Keyboard %1:%2: its lighting is on "
                                                             "interface %3.")
                                           .arg(request->vendorId, request->productId,
                                                request->interface)));
        // The child writes to the same output directly, so this line must leave the buffer first
        // or it could appear after the helper's when the output is a pipe.
        std::fflush(stdout);
    }
    const bool asRoot = ::geteuid() == 0;
    QStringList command = allowKeyboardCommand(*request, asRoot);
    // As root the first entry is the helper's path and needs no search. The message drops "pkexec"
    // with mid(1), which leaves the command that root would run.
    if (!asRoot && QStandardPaths::findExecutable(command.first()).isEmpty()) {
        std::fprintf(stderr, "korvelin: %s\n",
                     qPrintable(QCoreApplication::translate(
                                    "KeyboardAccess", "pkexec is not installed; as root run: %1")
                                    .arg(command.mid(1).join(QLatin1Char(' ')))));
        return 1;
    }
    // The terminal stays the helper's and pkexec's: its prompt and its lines go there.
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.setInputChannelMode(QProcess::ForwardedInputChannel);
    const QString program = command.takeFirst();
    helper.start(program, command);
    if (!helper.waitForStarted(10000)) {
        std::fprintf(
            stderr, "korvelin: %s\n",
            qPrintable(QCoreApplication::translate("KeyboardAccess", "%1 cannot be started: %2")
                           .arg(program, helper.errorString())));
        return 1;
    }
    // No time limit: the password prompt may stay open as long as the user likes.
    helper.waitForFinished(-1);
    // After a crash the exit code means nothing, so it is not read.
    if (helper.exitStatus() != QProcess::NormalExit) {
        std::fprintf(
            stderr, "korvelin: %s\n",
            qPrintable(
                QCoreApplication::translate("KeyboardAccess", "%1 ended abnormally").arg(program)));
        return 1;
    }
    const int code = helper.exitCode();
    // Other codes get no line here because the helper's output has already gone to the terminal.
    // Forwarded channels leave nothing to read, hence the empty output, which makes 127 read as
    // "not authorised".
    if (code == kPkexecDismissed || code == kPkexecRefused)
        std::fprintf(stderr, "korvelin: %s\n", qPrintable(shownAllowKeyboardOutcome(code, {})));
    return code;
}

// The signals are cut first, so that killing the process cannot call the lambdas on an object
// being destroyed. The wait for its end is limited to one second, and the QProcess itself goes as
// a child of this object.
KeyboardAccessRequest::~KeyboardAccessRequest() {
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

void KeyboardAccessRequest::start(const AllowKeyboardRequest& request) {
    // A non-null m_process marks a run in progress. Both handlers below set it back to null, which
    // makes the next start() possible.
    if (m_process)
        return;
    QStringList command = allowKeyboardCommand(request, ::geteuid() == 0);
    m_process = new QProcess(this);
    // Merged, so that readAll() in the handler also gets what the helper writes to its error
    // output.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    connect(
        m_process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
            // Read while the process object is still at hand. Only the first line is used later,
            // so 4096 bytes are kept at most.
            const QByteArray output = m_process->readAll().left(4096);
            // The process is still emitting its own signal here, so it is deleted later, from the
            // event loop. The pointer is cleared before finished goes out, and a slot may
            // therefore call start() again at once.
            m_process->deleteLater();
            m_process = nullptr;
            const bool allowed = status == QProcess::NormalExit && exitCode == 0;
            const char* const abnormal = QT_TRANSLATE_NOOP(
                "KeyboardAccess", "Keyboard access was not allowed: the helper ended abnormally");
            const bool normal = status == QProcess::NormalExit;
            writeLog(
                logSafe(normal ? allowKeyboardOutcome(exitCode, output) : text(abnormal, false)));
            Q_EMIT finished(allowed, normal ? shownAllowKeyboardOutcome(exitCode, output)
                                            : text(abnormal, true));
        });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // QProcess emits no finished signal when the program could not start, so that case is
        // reported here. A crash also arrives as an error but is followed by finished, and
        // handling it here too would report one run twice.
        if (error != QProcess::FailedToStart)
            return;
        const char* const source = QT_TRANSLATE_NOOP(
            "KeyboardAccess",
            "Keyboard access was not allowed: %1 cannot be started (is pkexec installed?)");
        const QString program = m_process->program();
        m_process->deleteLater();
        m_process = nullptr;
        writeLog(text(source, false).arg(program));
        Q_EMIT finished(false, text(source, true).arg(program));
    });
    const QString program = command.takeFirst();
    writeLog(QStringLiteral("Asking to allow keyboard %1:%2 (%3)")
                 .arg(request.vendorId, request.productId, program));
    // Connected before this call because a failed start can be reported while start() is still
    // running; m_process may be null afterwards.
    m_process->start(program, command);
}

} // namespace korvelin
