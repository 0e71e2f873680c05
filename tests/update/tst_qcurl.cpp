/*
 * Downloads files with QCurl from a local HTTPS test server and checks both the file left on disk
 * and the requests the server saw. The download tests put a generated body on the server, fetch it
 * into one shared folder below a temporary home, then compare outcome, file and request log. Whole
 * request lists or counts are compared, so the log has to be empty when a row starts. The folder
 * is not emptied between rows, so names and row order matter where a file must be absent.
 */
#include "TestSupport.h"
#include "UpdateServerFixture.h"
#include "update/QCurl.h"

#include <QSignalSpy>
#include <QTest>

namespace {
// The i / 251 term shifts the 256-byte cycle that i * 7 alone would repeat, so a block written at
// the wrong offset does not match. Byte 0 is 0, byte 256 is (1792 + 1) % 256 = 1, and byte
// 1048576, the first of a second range, is 81.
QByteArray pattern(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) % 256);
    return bytes;
}
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestQCurl : public QObject {
    Q_OBJECT

    testsupport::TempHome m_home;
    UpdateServerFixture m_server;
    QString m_folder;

private Q_SLOTS:
    void initTestCase() {
        const QString why = m_server.start();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        m_folder = m_home.path() + QStringLiteral("/a/b/DownTemp");
    }

    // Qt Test calls this before each data row, not just once per function, so requests of an
    // earlier row cannot turn up in the next comparison.
    void init() { m_server.takeRequests(); }

    // HEAD for the size, then 1 MiB ranges; the file is exact and progress climbs by whole
    // percents to 100. A leftover file of the same name is replaced, and so is a FIFO (which
    // would block a writer that opened it).
    void wholeFileInRanges_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("ranges");
        QTest::addColumn<bool>("leftoverFifo");
        // Range ends are inclusive. One byte over 1 MiB needs a second range that starts and ends
        // at 1048576, while exactly 1 MiB must not lead to an empty second request.
        QTest::newRow("two ranges")
            << qint64(1048577) << "prog.bin"
            << QStringList{"bytes=0-1048575", "bytes=1048576-1048576"} << false;
        QTest::newRow("exactly one range")
            << qint64(1048576) << "prog.bin" << QStringList{"bytes=0-1048575"} << false;
        QTest::newRow("small, query kept in the name")
            << qint64(10000) << "version.ini?v=2" << QStringList{"bytes=0-9999"} << false;
        QTest::newRow("a FIFO left in its place")
            << qint64(10000) << "fifo.bin" << QStringList{"bytes=0-9999"} << true;
    }
    void wholeFileInRanges() {
        QFETCH(qint64, size);
        QFETCH(QString, name);
        QFETCH(QStringList, ranges);
        QFETCH(bool, leftoverFifo);
        const QByteArray bytes = pattern(size);
        // The body is put under the path alone: version.ini?v=2 becomes version.ini on the server,
        // while the request line and the local file name keep the query.
        m_server.put(name.section('?', 0, 0), bytes);
        QDir().mkpath(m_folder);
        if (leftoverFifo) {
            QVERIFY(testsupport::makeFifo(m_folder + '/' + name));
        } else {
            QFile old(m_folder + '/' + name);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // Three times the new size, so a writer that did not truncate would leave a tail:
            // 30000 old bytes under 10000 new ones.
            old.write(QByteArray(3 * size, 'x'));
            old.close();
        }

        QCurl curl;
        curl.setCaFile(m_server.caFile()); // [Update] CaFile, as the update worker sets it
        QSignalSpy steps(&curl, &QCurl::DownStep);
        QVERIFY2(curl.downloadFile(m_server.url("ok", name), m_folder + '/'),
                 qPrintable(curl.errorText()));
        QCOMPARE(curl.targetPath(), m_folder + '/' + name);
        QVERIFY(readAll(curl.targetPath()) == bytes);

        QStringList expected{"HEAD /ok/" + name + " -"};
        for (const QString& range : ranges)
            expected << "GET /ok/" + name + ' ' + range;
        QCOMPARE(m_server.takeRequests(), expected);

        QVERIFY(!steps.isEmpty());
        int previous = 0;
        for (const QList<QVariant>& step : steps) {
            QCOMPARE(step.at(1).toLongLong(), size);
            const int percent = step.at(2).value<uchar>();
            QVERIFY(percent > previous);
            // Rounded down, so 100 comes only with the last byte: after the first 1048576 of
            // 1048577 bytes the percent is 99.
            QCOMPARE(percent, int(step.at(0).toLongLong() * 100 / size));
            previous = percent;
        }
        QCOMPARE(steps.last().at(0).toLongLong(), size);
        QCOMPARE(previous, 100);
    }

    // A server that answers every range with the whole file still gives the exact file.
    void serverIgnoringRanges() {
        // By ranges this body would take three GETs. The first answer already brings all 2097157
        // bytes, so just one GET may follow the HEAD.
        const QByteArray bytes = pattern(2 * 1048576 + 5);
        m_server.put(QStringLiteral("whole.bin"), bytes);
        QCurl curl;
        curl.setCaFile(m_server.caFile()); // [Update] CaFile, as the update worker sets it
        QVERIFY2(curl.downloadFile(m_server.url("ignore", "whole.bin"), m_folder),
                 qPrintable(curl.errorText()));
        QVERIFY(readAll(curl.targetPath()) == bytes);
        QCOMPARE(m_server.takeRequests(), QStringList({"HEAD /ignore/whole.bin -",
                                                       "GET /ignore/whole.bin bytes=0-1048575"}));
    }

    // Every broken server or address: false, a reason, and no file left behind.
    void failures_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("caFile");
        // How far the download gets: 0 when no request reaches the server, 1 for the HEAD alone, 2
        // for the HEAD and the first GET.
        QTest::addColumn<int>("requests");
        const QString ca = m_server.caFile();
        QTest::newRow("cut mid-way") << m_server.url("cut", "f.bin") << ca << 2;
        QTest::newRow("404") << m_server.url("ok", "missing.bin") << ca << 1;
        QTest::newRow("longer announced than sent") << m_server.url("long", "f.bin") << ca << 2;
        QTest::newRow("no content length") << m_server.url("nolength", "f.bin") << ca << 1;
        // The TLS handshake fails in this row and the next, so no HTTP request is logged: here the
        // host name does not match the certificate, there no CA file vouches for the server.
        QTest::newRow("certificate of another host")
            << m_server.url("ok", "f.bin", "127.0.0.1") << ca << 0;
        QTest::newRow("unknown CA (system store)") << m_server.url("ok", "f.bin") << QString() << 0;
        QTest::newRow("plain http")
            << QStringLiteral("http://localhost:%1/ok/f.bin").arg(m_server.port()) << ca << 0;
        QTest::newRow("no file name") << m_server.url("ok", "") << ca << 0;
    }
    void failures() {
        QFETCH(QString, url);
        QFETCH(QString, caFile);
        QFETCH(int, requests);
        // At 1048676 bytes the file needs two ranges, so a count of 2 also shows that no second
        // range was asked for after the first one failed.
        m_server.put(QStringLiteral("f.bin"), pattern(1048576 + 100));
        m_server.takeRequests();
        QCurl curl;
        curl.setCaFile(caFile);
        QVERIFY(!curl.downloadFile(url, m_folder));
        QVERIFY(!curl.errorText().isEmpty());
        QVERIFY(curl.targetPath().isEmpty());
        QVERIFY(!QFileInfo::exists(m_folder + QStringLiteral("/f.bin")));
        QVERIFY(!QFileInfo::exists(m_folder + QStringLiteral("/missing.bin")));
        QCOMPARE(m_server.takeRequests().size(), requests);
    }

    // A size bound holds whatever the server says: a larger announcement is not fetched, a
    // body larger than announced, or announced larger than the bound, is cut off, and
    // nothing is left behind.
    void sizeBound_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<qint64>("maxBytes"); // 0: none
        QTest::addColumn<QString>("error");   // empty: the whole file
        QTest::addColumn<QStringList>("requests");
        // grow and flood announce 150000 bytes in the HEAD answer and send 300000.
        QTest::newRow("announced over the bound")
            << "ok" << qint64(299999) << "the file is 300000 bytes, more than the 299999 allowed"
            << QStringList{"HEAD /ok/big.bin -"};
        QTest::newRow("announced at the bound")
            << "ok" << qint64(300000) << QString()
            << QStringList{"HEAD /ok/big.bin -", "GET /ok/big.bin bytes=0-299999"};
        // The 150000 from the HEAD is within the bound, so the GET goes out. Its answer announces
        // 300000, and the error names the bound.
        QTest::newRow("whole body announced over the bound")
            << "grow" << qint64(200000) << "the file is larger than the 200000 bytes allowed"
            << QStringList{"HEAD /grow/big.bin -", "GET /grow/big.bin bytes=0-149999"};
        QTest::newRow("whole body, no bound")
            << "grow" << qint64(0) << "the server sent more than the 150000 bytes announced"
            << QStringList{"HEAD /grow/big.bin -", "GET /grow/big.bin bytes=0-149999"};
        // With no length to judge by, only the bytes received count, and they pass the announced
        // 150000 before the bound of 200000.
        QTest::newRow("body without a length")
            << "flood" << qint64(200000) << "the server sent more than the 150000 bytes announced"
            << QStringList{"HEAD /flood/big.bin -", "GET /flood/big.bin bytes=0-149999"};
    }
    void sizeBound() {
        QFETCH(QString, mode);
        QFETCH(qint64, maxBytes);
        QFETCH(QString, error);
        QFETCH(QStringList, requests);
        const QByteArray bytes = pattern(300000);
        m_server.put(QStringLiteral("big.bin"), bytes);
        m_server.takeRequests();
        QCurl curl;
        curl.setCaFile(m_server.caFile()); // [Update] CaFile, as the update worker sets it
        curl.setLimits({maxBytes, 60, 0});
        const bool ok = curl.downloadFile(m_server.url(mode, "big.bin"), m_folder);
        QCOMPARE(curl.errorText(), error);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(m_server.takeRequests(), requests);
        // The row at the bound succeeds and nothing here deletes its big.bin, so in a full run the
        // failing row after it also requires that the older copy is gone.
        if (ok)
            QVERIFY(readAll(curl.targetPath()) == bytes);
        else
            QVERIFY(!QFileInfo::exists(m_folder + QStringLiteral("/big.bin")));
    }

    void fileNames_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "https://h/a/b.ini"
                               << "b.ini";
        QTest::newRow("query") << "https://h/a/b.ini?x=1"
                               << "b.ini?x=1";
        // A bare dot or two dots would name a folder, not a file, so they give an empty name just
        // as a final slash does.
        QTest::newRow("dot dot") << "https://h/a/.."
                                 << "";
        QTest::newRow("dot") << "https://h/a/."
                             << "";
        QTest::newRow("folder") << "https://h/a/"
                                << "";
    }
    void fileNames() {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(korvelin::downloadFileName(url), name);
    }
};

QTEST_MAIN(TestQCurl)
#include "tst_qcurl.moc"
