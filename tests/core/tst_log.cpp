/*
 * Checks how log lines are formed, made harmless, appended and rotated, each test in a temporary
 * home of its own. A text goes through writeLog, which adds the time and appends the line to
 * Log.txt; logSafe is a separate step for text from outside, since writeLog keeps line breaks. The
 * clock, the size limit and the note that a refusal was already reported outlive a single test.
 * The clock is therefore reset after every test, the limit by the tests that set it, and the
 * refusal note before standard error is captured.
 */
#include "TestSupport.h"
#include "core/Log.h"
#include "core/Settings.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTest>
#include <QThread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvelin;

namespace {
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that is missing or cannot be opened reads as empty, so tests that care about the
// difference ask for its existence separately.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry of the temporary home outside the data folder, with a file's bytes.
QMap<QString, QByteArray> snapshotOutside(const testsupport::TempHome& home) {
    QMap<QString, QByteArray> entries;
    const QString data = home.dataFolder();
    // Hidden and System bring in dot files, FIFOs and dangling links, which a plain listing leaves
    // out. The iterator does not descend into linked folders.
    QDirIterator it(home.path(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The slash matters: a bare prefix test would also skip a neighbour whose name merely
        // begins with the data folder's.
        if (path == data || path.startsWith(data + '/'))
            continue;
        const QFileInfo info = it.fileInfo();
        // The link test comes first because isFile() follows links: a link is recorded by its
        // target, not by the target's bytes. What is neither link nor file, a FIFO included, is
        // noted as "folder" and never opened, as reading a FIFO could block.
        entries.insert(path, info.isSymLink() ? "link " + info.symLinkTarget().toUtf8()
                             : info.isFile()  ? readAll(path)
                                              : QByteArray("folder"));
    }
    return entries;
}
} // namespace

class TestLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after every test and every row, also when a check failed and left the
    // test early, so a fixed clock cannot leak into the next one.
    void cleanup() { setLogClock({}); }

    void lineFormat_data() {
        // The format is the text, three spaces, the local time down to milliseconds and CRLF. Each
        // part of the time is padded: 9:05:04 and 7 ms give 09:05:04:007.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QStringLiteral("Activate Audion")
                               << QByteArray("Activate Audion   2026 03 07 09:05:04:007\r\n");
        QTest::newRow("empty text") << QString() << QByteArray("   2026 03 07 09:05:04:007\r\n");
        QTest::newRow("chinese") << QStringLiteral(" 插件启动成功 服务端口:5170 已打开")
                                 << QStringLiteral(
                                        " 插件启动成功 服务端口:5170 已打开   2026 03 07 "
                                        "09:05:04:007\r\n")
                                        .toUtf8();
        // writeLog does not escape anything, so this text takes two lines in the file; keeping it
        // to one is the work of logSafe.
        QTest::newRow("line breaks kept")
            << QStringLiteral("a\nb") << QByteArray("a\nb   2026 03 07 09:05:04:007\r\n");
    }
    void lineFormat() {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        testsupport::TempHome home;
        // Called for its effect: it makes the data folder. Without the folder the line would be
        // dropped, as missingFolderIsSilent shows.
        home.dataFolder();
        setLogClock([] { return QDateTime(QDate(2026, 3, 7), QTime(9, 5, 4, 7)); });
        writeLog(text);
        QCOMPARE(home.readLog(), expected);
    }

    void logSafe_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The rows around the cut rest on two different counts: the limit of 256 applies to the
        // escaped output, while the number in the "cut" note is the length of the input in UTF-16
        // units.
        const QString a255(255, QLatin1Char('a'));
        const QString a256(256, QLatin1Char('a'));
        const QString smiley = QString::fromUtf8("\xf0\x9f\x98\x80"); // a surrogate pair
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("plain") << QStringLiteral("https://a.example:8443")
                               << QStringLiteral("https://a.example:8443");
        QTest::newRow("chinese and emoji kept")
            << QStringLiteral("插件 ") + smiley << QStringLiteral("插件 ") + smiley;
        // A backslash is not doubled, so the escaped text is meant for reading and cannot be
        // turned back with certainty.
        QTest::newRow("backslash kept")
            << QStringLiteral(R"(a\nb\x00)") << QStringLiteral(R"(a\nb\x00)");
        // Unescaped, the CRLF would end the line and let the rest pass for an entry the program
        // wrote itself.
        QTest::newRow("forged line")
            << QStringLiteral("x\r\nWebSocketServer: origin https://e.example allowed by the user")
            << QStringLiteral(
                   R"(x\r\nWebSocketServer: origin https://e.example allowed by the user)");
        QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral(R"(a\tb)");
        // The length 7 is given because the text begins with a NUL, where a plain C string would
        // end. Only the ESC of the terminal sequence is escaped; "[2J" is harmless without it.
        QTest::newRow("NUL, bell, ESC, unit separator")
            << QString::fromLatin1("\x00\x07\x1b[2J\x1f", 7)
            << QStringLiteral(R"(\x00\x07\x1b[2J\x1f)");
        QTest::newRow("DEL") << QStringLiteral("a\x7f") << QStringLiteral(R"(a\x7f)");
        // The C1 range ends at 0x9f, so 0xa0, the no-break space, comes through unchanged.
        QTest::newRow("C1: NEL, CSI, APC")
            << QString(QChar(0x85)) + QChar(0x9b) + QChar(0x9f) + QChar(0xa0)
            << QStringLiteral(R"(\x85\x9b\x9f)") + QChar(0xa0);
        QTest::newRow("line and paragraph separators")
            << QStringLiteral("a") + QChar(0x2028) + QChar(0x2029)
            << QStringLiteral(R"(a\u2028\u2029)");
        QTest::newRow("256: kept whole") << a256 << a256;
        QTest::newRow("257: cut") << a256 + QLatin1Char('b')
                                  << a256 + QStringLiteral("...[cut, 257 characters]");
        // 255 letters and the two characters of \n would make 257, so the escape is left out
        // whole. The note says 256, the length before escaping.
        QTest::newRow("an escape is not split at the cut")
            << a255 + QLatin1Char('\n') << a255 + QStringLiteral("...[cut, 256 characters]");
        // 254 letters and the two characters of \n make exactly 256, which still fits.
        QTest::newRow("an escape that fits")
            << a255.left(254) + QLatin1Char('\n') << a255.left(254) + QStringLiteral(R"(\n)");
        // The emoji is two UTF-16 units, so one would fit after 255 letters and the other would
        // not. Both are dropped, as half a pair is not a valid character; the input length is 255
        // + 2 = 257.
        QTest::newRow("a surrogate pair is not split at the cut")
            << a255 + smiley << a255 + QStringLiteral("...[cut, 257 characters]");
        // Each line break takes two characters, so 128 of them fill the 256.
        QTest::newRow("64 KiB of line breaks")
            << QString(64 * 1024, QLatin1Char('\n'))
            << QStringLiteral(R"(\n)").repeated(128) + QStringLiteral("...[cut, 65536 characters]");
    }
    void logSafe() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The namespace is spelled out because inside this slot the plain name means the slot
        // itself.
        const QString safe = korvelin::logSafe(text);
        QCOMPARE(safe, expected);
        // Written, it is one line however it was made.
        const QByteArray line = formatLogLine(safe, QDateTime(QDate(2026, 3, 7), QTime(9, 5)));
        // The one \n and the one \r are the line end that formatLogLine adds; any more would have
        // come through from the text.
        QCOMPARE(line.count('\n'), 1);
        QCOMPARE(line.count('\r'), 1);
        QVERIFY(line.endsWith("\r\n"));
    }

    void appendsAndKeepsOlderLines() {
        testsupport::TempHome home;
        QFile seed(home.logPath());
        QVERIFY(seed.open(QIODevice::WriteOnly));
        seed.write("older line\r\n");
        // Closing flushes QFile's buffer. Otherwise the older line could reach the file after the
        // new ones, or over them.
        seed.close();
        setLogClock([] { return QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999)); });
        writeLog(QStringLiteral("one"));
        writeLog(QStringLiteral("two"));
        QCOMPARE(home.readLog(), QByteArray("older line\r\none   2026 12 31 23:59:59:999\r\n"
                                            "two   2026 12 31 23:59:59:999\r\n"));
    }

    void rotatesAtTheSizeLimit() {
        testsupport::TempHome home;
        const QString log = home.logPath();
        const QDateTime when(QDate(2024, 5, 1), QTime(12, 0));
        setLogClock([when] { return when; });
        // The index is padded to two digits, so all 25 lines have the same size and the limit can
        // be given in whole lines.
        const qint64 lineSize = formatLogLine(QStringLiteral("line 00"), when).size();
        setLogSizeLimit(10 * lineSize);
        for (int i = 0; i < 25; ++i)
            writeLog(QStringLiteral("line %1").arg(i, 2, 10, QLatin1Char('0')));
        // Put back before the first check, because a failing check leaves the function and the
        // limit would stay for the tests after it.
        setLogSizeLimit(0);
        // 0..9 went when 20 came; 10..19 are the previous file, 20..24 the current one.
        auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray current = read(log);
        const QByteArray previous = read(log + ".1");
        QCOMPARE(current.count("\r\n"), 5);
        QVERIFY(current.startsWith("line 20   2024 05 01 12:00:00:000\r\n"));
        QCOMPARE(previous.count("\r\n"), 10);
        QVERIFY(previous.startsWith("line 10   "));
        // An earlier log at Log.txt.1 is simply replaced; the second name is used only when the
        // first is blocked.
        QVERIFY(!QFile::exists(log + ".2"));
    }

    // Log.txt.N holding what is not an earlier log of the user's: it is left as it is, the next
    // name takes the old lines, or when none can, Log.txt is emptied. Either way Log.txt stays
    // within its limit and its first line tells what happened, and nothing outside the data
    // folder is touched (a link's target least of all).
    void rotationAroundWhatCannotBeReplaced_data() {
        QTest::addColumn<QStringList>("blocked"); // what stands at Log.txt.1, .2, ...
        QTest::addColumn<int>("rotatedTo");       // 0: emptied
        QTest::addColumn<QByteArray>("notice");
        const QByteArray toSecond = "Log: Log.txt.1 cannot be replaced; the earlier lines are in "
                                    "Log.txt.2   2024 05 01 12:00:00:000\r\n";
        QTest::newRow("folder") << QStringList{"folder"} << 2 << toSecond;
        QTest::newRow("FIFO") << QStringList{"fifo"} << 2 << toSecond;
        QTest::newRow("link to a file elsewhere") << QStringList{"link"} << 2 << toSecond;
        QTest::newRow("read-only file") << QStringList{"read-only"} << 2 << toSecond;
        QTest::newRow("another user's file") << QStringList{"other user"} << 2 << toSecond;
        QTest::newRow("folder, then FIFO")
            << QStringList{"folder", "fifo"} << 3
            << QByteArray("Log: Log.txt.1 and Log.txt.2 cannot be replaced; the earlier lines are "
                          "in Log.txt.3   2024 05 01 12:00:00:000\r\n");
        // With all three names blocked there is nowhere to move the old lines, and staying within
        // the limit counts for more than keeping them.
        QTest::newRow("none free: emptied")
            << QStringList{"folder", "link", "read-only"} << 0
            << QByteArray("Log: Log.txt.1 to Log.txt.3 cannot be replaced; Log.txt was emptied "
                          "to stay within its size limit   2024 05 01 12:00:00:000\r\n");
    }
    void rotationAroundWhatCannotBeReplaced() {
        QFETCH(QStringList, blocked);
        QFETCH(int, rotatedTo);
        QFETCH(QByteArray, notice);
        // chown to another user needs root, so only the row that uses it is skipped and the others
        // still run.
        if (blocked.contains("other user") && ::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        testsupport::TempHome home;
        const QString log = home.logPath();
        const QString elsewhere = home.path() + "/elsewhere.txt";
        QVERIFY(writeFile(elsewhere, "not Korvelin's\n"));
        const QByteArray kept = "an older log the user keeps\r\n";
        // Entry i stands at Log.txt.(i + 1), so a list of two blocks .1 and .2 and leaves .3 as
        // the first free name.
        for (int i = 0; i < blocked.size(); ++i) {
            const QString name = log + QStringLiteral(".%1").arg(i + 1);
            const QString& kind = blocked[i];
            if (kind == "folder") {
                QVERIFY(QDir().mkpath(name));
                QVERIFY(writeFile(name + "/inside", kept));
            } else if (kind == "fifo") {
                QVERIFY(testsupport::makeFifo(name));
            } else if (kind == "link") {
                QVERIFY(QFile::link(elsewhere, name));
            } else {
                QVERIFY(writeFile(name, kept));
                // The mode is set after the content is written. Renaming over a file asks for
                // rights on the folder, not on the file, so a plain rename would replace even a
                // read-only one; the rotation has to look at the file first.
                if (kind == "read-only")
                    QVERIFY(::chmod(QFile::encodeName(name).constData(), 0444) == 0);
                else
                    QVERIFY(::chown(QFile::encodeName(name).constData(), 65534, 65534) == 0);
            }
        }
        // Taken after the obstacles are in place and before the first line is logged, so any
        // difference at the end comes from the logging.
        const QMap<QString, QByteArray> outside = snapshotOutside(home);

        const QDateTime when(QDate(2024, 5, 1), QTime(12, 0));
        setLogClock([when] { return when; });
        // A line is 7 + 3 + 23 + 2 = 35 bytes, so the limit is 350. The 40 lines make 1400 bytes,
        // which need at least four files' worth of room: the log has to get past the obstacles
        // several times, not just once.
        const qint64 limit = 10 * formatLogLine(QStringLiteral("line 00"), when).size();
        setLogSizeLimit(limit);
        for (int i = 0; i < 40; ++i)
            writeLog(QStringLiteral("line %1").arg(i, 2, 10, QLatin1Char('0')));
        setLogSizeLimit(0);

        const QByteArray current = readAll(log);
        // The notice counts towards the limit too, so fewer than ten lines fit after it.
        QVERIFY2(current.size() <= limit, QByteArray::number(current.size()).constData());
        QVERIFY2(current.startsWith(notice), current.constData());
        // The notice belongs at the top of a file once, not again with each line written after the
        // rotation.
        QCOMPARE(current.count(notice), 1);
        QVERIFY(current.endsWith("line 39   2024 05 01 12:00:00:000\r\n"));
        // The names count from 1, so a rotatedTo of 0 matches none of them: in the emptied case no
        // earlier file is expected. Names past the blocked ones must not exist unless the log was
        // moved there.
        for (int n = 1; n <= kLogRotationNames; ++n) {
            const QString name = log + QStringLiteral(".%1").arg(n);
            if (n == rotatedTo) {
                const QByteArray previous = readAll(name);
                // Which of the two it starts with depends on the rotation that made it: the first
                // moves a file of plain lines, later ones move a file that already begins with the
                // notice.
                QVERIFY(previous.startsWith("line ") || previous.startsWith(notice));
                QVERIFY(previous.size() <= limit);
            } else if (n > blocked.size()) {
                QVERIFY2(!QFileInfo::exists(name), qPrintable(name));
            }
        }
        // What stood in the way is as it was.
        for (int i = 0; i < blocked.size(); ++i) {
            const QString name = log + QStringLiteral(".%1").arg(i + 1);
            const QFileInfo info(name);
            const QString& kind = blocked[i];
            if (kind == "folder") {
                QVERIFY(info.isDir());
                QCOMPARE(readAll(name + "/inside"), kept);
            } else if (kind == "fifo") {
                // lstat looks at the name without opening it; reading the FIFO as the other kinds
                // are read would block.
                struct stat st {};
                QVERIFY(::lstat(QFile::encodeName(name).constData(), &st) == 0);
                QVERIFY(S_ISFIFO(st.st_mode));
            } else if (kind == "link") {
                QCOMPARE(info.symLinkTarget(), elsewhere);
            } else {
                QCOMPARE(readAll(name), kept);
            }
        }
        // Equal maps mean that nothing outside the data folder was added, removed or changed, the
        // link's target included.
        QCOMPARE(snapshotOutside(home), outside);
        QCOMPARE(readAll(elsewhere), QByteArray("not Korvelin's\n"));
    }

    // A FIFO would block the writer for ever (even with a reader, once the pipe is full); a
    // folder cannot be appended to; a link would have the log written into a file elsewhere.
    // The line is lost and standard error says so once.
    void nonRegularLogIsSkipped_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("FIFO with a reader") << "reader";
        QTest::newRow("folder") << "folder";
        QTest::newRow("link to a file elsewhere") << "link";
    }
    void nonRegularLogIsSkipped() {
        QFETCH(QString, kind);
        testsupport::TempHome home;
        home.dataFolder();
        int reader = -1;
        const QString elsewhere = home.path() + "/elsewhere.txt";
        if (kind == "folder") {
            QVERIFY(QDir().mkpath(home.logPath()));
        } else if (kind == "link") {
            QVERIFY(writeFile(elsewhere, "not Korvelin's\n"));
            QVERIFY(QFile::link(elsewhere, home.logPath()));
        } else {
            QVERIFY(testsupport::makeFifo(home.logPath()));
            // O_NONBLOCK lets the reader open the FIFO before there is a writer. With a reader
            // present even a non-blocking open for writing succeeds, so a failed open cannot be
            // what protects the log here; the file type has to be checked.
            if (kind == "reader")
                reader = ::open(QFile::encodeName(home.logPath()).constData(),
                                O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        // The message comes once per process, so without this reset the row before would have used
        // it up and the capture would stay empty.
        resetLogRefusalForTests();
        testsupport::StderrCapture capture;
        writeLog(QStringLiteral("lost"));
        writeLog(QStringLiteral("lost again"));
        // Two lines are lost but one message is expected; the comparison covers all of standard
        // error, so a second message would fail it.
        QCOMPARE(capture.finish(), "korvelin: the log cannot be written (" +
                                       home.logPath().toUtf8() +
                                       " is not a regular file); its lines are lost\n");
        if (reader >= 0) {
            char byte = 0;
            // Zero means that no writer has the pipe open, and -1 that one has but wrote nothing;
            // only a byte actually read would be a failure.
            QVERIFY(::read(reader, &byte, 1) <= 0); // nothing went into the pipe
            ::close(reader);
        }
        QCOMPARE(QFileInfo(home.logPath()).isDir(), kind == "folder");
        if (kind == "link")
            QCOMPARE(readAll(elsewhere), QByteArray("not Korvelin's\n"));
        // The odd file is not rotated out of the way to make room for a new log.
        QVERIFY(!QFile::exists(home.logPath() + ".1"));
    }

    void missingFolderIsSilent() {
        testsupport::TempHome home;
        // dataFolder() is not called in this test because it would make the folder;
        // programDataFolder() only gives the path.
        QVERIFY(!QDir(programDataFolder()).exists());
        writeLog(QStringLiteral("lost"));
        QVERIFY(!QFile::exists(programDataFolder() + "/Log.txt"));
    }

    void threadsNeverInterleave() {
        testsupport::TempHome home;
        home.dataFolder();
        constexpr int kLines = 200;
        // Each thread writes lines of one letter repeated 40 times, so a mixed line shows at once.
        // No clock is set, as the time plays no part in the checks.
        auto writer = [](QChar letter) {
            return QThread::create([letter] {
                for (int i = 0; i < kLines; ++i)
                    writeLog(QString(40, letter));
            });
        };
        // QThread::create hands the thread to its caller, so the unique_ptrs delete both when the
        // test ends.
        std::unique_ptr<QThread> a(writer(QLatin1Char('a'))), b(writer(QLatin1Char('b')));
        a->start();
        b->start();
        // The limited wait turns a deadlock between the writers into a failed check instead of an
        // endless run.
        QVERIFY(a->wait(20000));
        QVERIFY(b->wait(20000));
        const QList<QByteArray> lines = home.readLog().split('\n');
        // 400 lines end in \n and give 401 parts; a lost or an extra line changes the count.
        QCOMPARE(lines.size(), 2 * kLines + 1); // last split part is empty
        for (int i = 0; i < 2 * kLines; ++i) {
            const QByteArray& line = lines[i];
            // Lines of the two threads may come in any order, but each has to hold all 40 letters
            // of one kind, followed directly by the spaces before the time.
            QVERIFY2(line.startsWith(QByteArray(40, 'a') + "   ") ||
                         line.startsWith(QByteArray(40, 'b') + "   "),
                     line.constData());
            // The split took the \n, so the \r must be the last byte; anything after it would
            // belong to another line.
            QVERIFY(line.endsWith('\r'));
        }
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
