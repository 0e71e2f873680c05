/*
 * Makes a test CA and a server certificate with openssl in a temporary directory, then runs a
 * Python HTTPS server over the "root" folder in it. start() has to come first, as it creates that
 * folder and learns the port from the server's first output line. After that put() publishes
 * files, url() builds their addresses and takeRequests() reads back what clients asked for. The
 * certificates, keys, published files and request log share the one directory, which goes with the
 * object.
 */
#pragma once
// A local HTTPS file server for the update tests (update_server.py) with a test CA made
// by openssl at run time, and a certificate valid for "localhost" only.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

class UpdateServerFixture {
public:
    // Empty when the server is up, else why it is not (the caller skips).
    QString start() {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            return QStringLiteral("openssl is not installed");
        const QString dir = m_dir.path();
        QDir().mkpath(root());
        QFile ext(dir + QStringLiteral("/ext.cnf"));
        if (!ext.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write ext.cnf");
        ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
        ext.close();
        const QStringList ec{
            QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        // The order matters: the CA signs itself, the server gets a key and a request, then the CA
        // signs that request. The first step that fails ends the chain, so m_opensslError holds
        // that step's output. The bare file names work because openssl() runs in m_dir.
        if (!openssl(QStringList{"req", "-x509"} + ec +
                     QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                 "/CN=Korvelin Test CA"}) ||
            !openssl(QStringList{"req"} + ec +
                     QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                 "/CN=localhost"}) ||
            !openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
                      "ext.cnf"}))
            return QStringLiteral("openssl failed: ") + m_opensslError;
        m_server.setProgram(QStringLiteral("python3"));
        m_server.setArguments({QStringLiteral(KORVELIN_SOURCE_DIR "/tests/update/update_server.py"),
                               root(), dir + QStringLiteral("/server.pem"),
                               dir + QStringLiteral("/server.key")});
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start();
        if (!m_server.waitForStarted(5000))
            return QStringLiteral("python3 did not start");
        // waitForReadyRead() may return with part of a line, hence the loop. It also ends when the
        // process dies or stays silent for ten seconds; readLine() then yields no number.
        while (!m_server.canReadLine() && m_server.waitForReadyRead(10000)) {
        }
        // toUShort() gives 0 for anything but a number up to 65535, so 0 stands for "no port".
        m_port = m_server.readLine().trimmed().toUShort();
        return m_port ? QString() : QStringLiteral("the HTTPS server gave no port");
    }

    ~UpdateServerFixture() {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }

    QString root() const { return m_dir.path() + QStringLiteral("/root"); }
    QString caFile() const { return m_dir.path() + QStringLiteral("/ca.pem"); }
    // A CA that did not sign the server's certificate (made on first use), or empty.
    QString otherCaFile() {
        const QString path = m_dir.path() + QStringLiteral("/other-ca.pem");
        // A second call finds the file and runs no openssl.
        if (!QFile::exists(path) &&
            !openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", "other-ca.key", "-out", "other-ca.pem", "-days", "2",
                      "-subj", "/CN=Korvelin Other CA"}))
            return {};
        return path;
    }
    quint16 port() const { return m_port; }
    QString url(const QString& mode, const QString& name,
                const QString& host = QStringLiteral("localhost")) const {
        return QStringLiteral("https://%1:%2/%3/%4").arg(host).arg(m_port).arg(mode, name);
    }
    void put(const QString& name, const QByteArray& bytes) const {
        // Opening for writing truncates, so a second put() of a name replaces the file.
        QFile file(root() + QLatin1Char('/') + name);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }
    // The requests so far ("METHOD PATH RANGE"), and forget them.
    QStringList takeRequests() const {
        QFile log(root() + QStringLiteral("/requests.log"));
        QStringList lines;
        if (log.open(QIODevice::ReadOnly))
            lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Removing the log is what makes the next call report later requests only; with no log the
        // list is empty.
        log.remove();
        return lines;
    }

private:
    bool openssl(const QStringList& arguments) {
        QProcess run;
        run.setWorkingDirectory(m_dir.path());
        // openssl explains failures on standard error; merged, they reach readAll() below.
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("openssl"), arguments);
        if (!run.waitForFinished(30000) || run.exitCode() != 0) {
            m_opensslError = QString::fromLocal8Bit(run.readAll());
            return false;
        }
        return true;
    }

    // Declared before m_server and so destroyed after it: the directory outlives the process that
    // uses it.
    QTemporaryDir m_dir;
    QProcess m_server;
    quint16 m_port = 0;
    QString m_opensslError;
};
