#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <tuple>

namespace quenvor::testing {

/// A self-signed certificate and its key, made by the openssl command for the dates given, in
/// `folder` as NAME.pem and NAME.key; empty on success, or what openssl said.
inline QString makeCertificate(const QString& folder, const QString& name, const QDateTime& from,
                               const QDateTime& until)
{
    // `openssl ca` is the one that takes any start and end, the past included.
    const QDir work(folder + QStringLiteral("/") + name + QStringLiteral(".ca"));
    if (!work.mkpath(QStringLiteral(".")))
        return QStringLiteral("cannot make %1").arg(work.path());
    const auto write = [&](const char* file, const QByteArray& text) {
        QFile out(work.filePath(QString::fromLatin1(file)));
        return out.open(QIODevice::WriteOnly) && out.write(text) == text.size();
    };
    if (!write("ca.cnf", "[ca]\ndefault_ca = dated\n[dated]\ndatabase = index.txt\n"
                         "new_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = any\n"
                         "[any]\ncommonName = supplied\n") ||
        !write("index.txt", {}) || !write("serial", "01\n"))
        return QStringLiteral("cannot write in %1").arg(work.path());
    const QString key = folder + QStringLiteral("/") + name + QStringLiteral(".key");
    const QString certificate = folder + QStringLiteral("/") + name + QStringLiteral(".pem");
    const auto stamp = [](const QDateTime& time) {
        return time.toUTC().toString(QStringLiteral("yyyyMMddhhmmss'Z'"));
    };
    const QList<QStringList> steps{
        {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         key, "-subj", "/CN=127.0.0.1", "-out", work.filePath("request.pem")},
        {"ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", key, "-in", "request.pem",
         "-startdate", stamp(from), "-enddate", stamp(until), "-notext", "-out", certificate},
    };
    for (const QStringList& step : steps) {
        QProcess openssl;
        openssl.setWorkingDirectory(work.path());
        openssl.start(QStringLiteral("openssl"), step);
        if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0)
            return QStringLiteral("openssl %1: %2")
                .arg(step.constFirst(), QString::fromLocal8Bit(openssl.readAllStandardError()));
    }
    return {};
}

/// The pairs the TLS tests judge, in `folder`: "good" and "other" (a day old, a month to go),
/// "expired" (in 2020) and "future" (from 2090); empty on success, or what openssl said.
inline QString makeDatedCertificates(const QString& folder)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime y2020(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime y2090(QDate(2090, 1, 1), QTime(0, 0), Qt::UTC);
    for (const auto& [name, from, until] : {std::tuple{"good", now.addDays(-1), now.addDays(30)},
                                            std::tuple{"other", now.addDays(-1), now.addDays(30)},
                                            std::tuple{"expired", y2020, y2020.addMonths(1)},
                                            std::tuple{"future", y2090, y2090.addYears(1)}}) {
        if (QString problem = makeCertificate(folder, QString::fromLatin1(name), from, until);
            !problem.isEmpty())
            return problem;
    }
    return {};
}

} // namespace quenvor::testing
