#pragma once
// A throwaway Ed25519 key pair, made when the test starts, that signs what the tests publish
// (libsodium, the library the program checks with).

#include <QByteArray>
#include <QString>
#include <sodium.h>

class TestSigner {
public:
    TestSigner() {
        if (sodium_init() < 0)
            return;
        m_publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        m_secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(m_publicKey.data()),
                            reinterpret_cast<unsigned char*>(m_secretKey.data()));
    }

    ~TestSigner() { sodium_memzero(m_secretKey.data(), size_t(m_secretKey.size())); }

    QByteArray publicKey() const { return m_publicKey; }
    // As data.ini "[Update] PublicKey" holds it.
    QString publicKeyBase64() const { return QString::fromLatin1(m_publicKey.toBase64()); }

    // The raw 64-byte signature of `data`.
    QByteArray sign(const QByteArray& data) const {
        QByteArray signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(data.constData()),
                             quint64(data.size()),
                             reinterpret_cast<const unsigned char*>(m_secretKey.constData()));
        return signature;
    }
    QByteArray signBase64(const QByteArray& data) const { return sign(data).toBase64(); }

private:
    QByteArray m_publicKey;
    QByteArray m_secretKey;
};
