#pragma once

#include <QDateTime>
#include <QString>

namespace quenvor::service {

/// What a certificate and its key are worth to the https listener, read the way it reads them.
struct TlsVerdict {
    QString error; ///< empty when the pair can serve
    QString note;  ///< the days left, or a start still to come (which the clock may be wrong on)
    bool inKey = false; ///< the error lies with the key rather than the certificate
    /// The pair works but the certificate has expired: clients will refuse it, yet a service that
    /// will not start leaves its relays' fail-safes to nobody.
    bool expired = false;
};

/// Checks that both PEM files can be read, that the key belongs to the (first) certificate, and
/// that the certificate has not expired at `now`.
[[nodiscard]] TlsVerdict checkTlsFiles(const QString& certificate, const QString& key,
                                       const QDateTime& now = QDateTime::currentDateTimeUtc());

} // namespace quenvor::service
