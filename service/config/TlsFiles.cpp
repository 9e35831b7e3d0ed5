/*
 * Reads both PEM files into memory, parses each on its own with GnuTLS, loads them together as one
 * set of credentials, and last compares the certificate's dates with the given time. The first
 * step that fails fills the verdict and ends the check, so later steps can rely on the earlier
 * ones. The small structs own the GnuTLS handles, so an early return frees what was made until
 * then.
 */
#include "TlsFiles.h"

#include <QFile>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace quenvor::service {

namespace {

// PEM files are a few KiB; anything far larger is not one.
constexpr qint64 MaxPemBytes = 1024 * 1024;

// On failure `error` is filled, and `data` may hold part of the file. `what` is only the word used
// in the message.
bool readPem(const QString& fileName, const QString& what, QByteArray& data, QString& error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the TLS %1 \"%2\": %3")
                    .arg(what, fileName, file.errorString());
        return false;
    }
    // One byte past the limit is asked for: a file of 1048576 bytes passes, and one of 1048577 is
    // seen as too large without being read whole. A failed read only gives short data, hence the
    // look at error().
    data = file.read(MaxPemBytes + 1);
    if (data.size() > MaxPemBytes || file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read the TLS %1 \"%2\": %3")
                    .arg(what, fileName,
                         data.size() > MaxPemBytes ? QStringLiteral("larger than 1 MiB")
                                                   : file.errorString());
        return false;
    }
    return true;
}

// Borrows the bytes without a copy: `data` must outlive the datum and stay unchanged while it is
// in use.
gnutls_datum_t datum(QByteArray& data)
{
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(data.data()), unsigned(data.size())};
}

QString reason(int code)
{
    return QString::fromUtf8(gnutls_strerror(code));
}

QString day(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd hh:mm 'UTC'"));
}

// The import allocates the array as well as the certificates in it, so the certificates are
// released first and the array after them.
struct Certificates {
    gnutls_x509_crt_t* list = nullptr;
    unsigned size = 0;
    ~Certificates()
    {
        for (unsigned i = 0; i < size; ++i)
            gnutls_x509_crt_deinit(list[i]);
        gnutls_free(list);
    }
};

struct Credentials {
    gnutls_certificate_credentials_t handle = nullptr;
    ~Credentials()
    {
        if (handle)
            gnutls_certificate_free_credentials(handle);
    }
};

struct PrivateKey {
    gnutls_x509_privkey_t handle = nullptr;
    ~PrivateKey()
    {
        if (handle)
            gnutls_x509_privkey_deinit(handle);
    }
};

} // namespace

TlsVerdict checkTlsFiles(const QString& certificate, const QString& key, const QDateTime& now)
{
    TlsVerdict verdict;
    QByteArray certificateData;
    QByteArray keyData;
    if (!readPem(certificate, QStringLiteral("certificate"), certificateData, verdict.error))
        return verdict;
    if (!readPem(key, QStringLiteral("key"), keyData, verdict.error)) {
        verdict.inKey = true;
        return verdict;
    }

    gnutls_datum_t certificateDatum = datum(certificateData);
    gnutls_datum_t keyDatum = datum(keyData);
    Certificates chain;
    // Success is a count of certificates, so only a negative code is an error. An empty list is
    // refused too, as list[0] is read for the dates below.
    if (const int code = gnutls_x509_crt_list_import2(&chain.list, &chain.size, &certificateDatum,
                                                      GNUTLS_X509_FMT_PEM, 0);
        code < 0 || chain.size == 0) {
        verdict.error =
            QStringLiteral("the TLS certificate \"%1\" is not a PEM certificate: %2")
                .arg(certificate, reason(code < 0 ? code : GNUTLS_E_NO_CERTIFICATE_FOUND));
        return verdict;
    }
    PrivateKey privateKey;
    int code = gnutls_x509_privkey_init(&privateKey.handle);
    // Parsed alone before the pair is tried, so that a broken key is blamed on the key file. With
    // no password given, an encrypted key fails here.
    if (code >= 0)
        code = gnutls_x509_privkey_import2(privateKey.handle, &keyDatum, GNUTLS_X509_FMT_PEM,
                                           nullptr, 0);
    if (code < 0) {
        verdict.error = QStringLiteral("the TLS key \"%1\" is not a PEM private key without a "
                                       "password: %2")
                            .arg(key, reason(code));
        verdict.inKey = true;
        return verdict;
    }
    // The listener's own step: it refuses a key that does not belong to the certificate.
    Credentials credentials;
    code = gnutls_certificate_allocate_credentials(&credentials.handle);
    if (code >= 0)
        code = gnutls_certificate_set_x509_key_mem2(credentials.handle, &certificateDatum,
                                                    &keyDatum, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (code == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
        verdict.error = QStringLiteral("the TLS key \"%1\" does not belong to the certificate "
                                       "\"%2\"")
                            .arg(key, certificate);
        verdict.inKey = true;
        return verdict;
    }
    if (code < 0) {
        verdict.error = QStringLiteral("the TLS certificate \"%1\" and key \"%2\" cannot be used: "
                                       "%3")
                            .arg(certificate, key, reason(code));
        return verdict;
    }

    const auto notBefore = QDateTime::fromSecsSinceEpoch(
        qint64(gnutls_x509_crt_get_activation_time(chain.list[0])), Qt::UTC);
    const auto notAfter = QDateTime::fromSecsSinceEpoch(
        qint64(gnutls_x509_crt_get_expiration_time(chain.list[0])), Qt::UTC);
    // Only the first certificate's dates are judged, not those of the rest of the chain. `error`
    // is set here as well, so a caller needs `expired` to tell this from a pair that cannot serve.
    if (now > notAfter) {
        verdict.error = QStringLiteral("the TLS certificate \"%1\" expired on %2")
                            .arg(certificate, day(notAfter));
        verdict.expired = true;
        return verdict;
    }
    if (now < notBefore) {
        // Clients judge this on their own clocks; a board computer without a battery clock may
        // start with a date long gone, and must still serve.
        verdict.note = QStringLiteral("the TLS certificate \"%1\" is not valid before %2, and "
                                      "this machine's clock says %3")
                           .arg(certificate, day(notBefore), day(now));
        return verdict;
    }
    // Whole days, rounded down: 36 hours are 129600 seconds, which gives 1, and the last 24 hours
    // give 0.
    const qint64 daysLeft = now.secsTo(notAfter) / 86400;
    verdict.note = QStringLiteral("the TLS certificate \"%1\" is valid until %2, %3 days left")
                       .arg(certificate, day(notAfter))
                       .arg(daysLeft);
    return verdict;
}

} // namespace quenvor::service
