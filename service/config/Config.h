#pragma once

#include "BoardSettings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace quenvor::service {

/// What a token may do.
enum class Scope { Read, Control };

struct Token {
    QString name; ///< for logs; never the secret
    Scope scope = Scope::Read;
    QByteArray secret;
};

struct ListenAddress {
    QHostAddress address;
    quint16 port = 0; ///< 0: any free port (the bound one is logged)
    bool https = false;

    friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

/// What a request from this machine may do without a token ([http] loopback).
enum class LoopbackTrust { Token, Read, Control };

struct HttpSettings {
    QList<ListenAddress> listen;
    QList<Token> tokens; ///< when any is set, every request needs one
    QStringList hosts;   ///< Host names accepted besides loopback names and IP literals
    LoopbackTrust loopback = LoopbackTrust::Token;
    std::chrono::seconds idleTimeout{30}; ///< keep-alive connections idle this long close
    QString tlsCert;                      ///< PEM files for https:// addresses
    QString tlsKey;
};

/// Where a broker is and how to reach it, from a URL such as mqtt://host:1883 or mqtts://host.
struct BrokerAddress {
    QString host;
    int port = 1883;
    bool tls = false;

    friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};

/// The broker URL, or the reason it cannot be used.
struct BrokerParse {
    std::optional<BrokerAddress> address;
    QString error;
};
[[nodiscard]] BrokerParse ParseBrokerUrl(const QString& url);

/// The [mqtt] section, checked whole: a start and a reload take the same settings.
struct MqttSettings {
    BrokerAddress broker;
    QString username;
    QString passwordFile;
    QByteArray password; ///< read from passwordFile; never logged
    QString topic = QStringLiteral("quenvor");
    QString discovery = QStringLiteral("homeassistant"); ///< empty: no discovery
    QString tlsCa;
    /// Names this service among others on one broker: its ownership records and client ids.
    QString serviceId;
    /// After the broker has been out of reach this long, relays marked on-broker-lost = off go
    /// off; none: never.
    std::optional<std::chrono::milliseconds> brokerLostAfter;

    friend bool operator==(const MqttSettings&, const MqttSettings&) = default;
};

/// A file a secret was read from: a token file or the MQTT password file.
struct SecretFile {
    QString path;
    int line = 0;
    QString what;            ///< "token file", "password file"
    bool credential = false; ///< named as credential:ID, passed by the service manager
};

/// A relay that a pdudaemon alias names.
struct PduTarget {
    QString board;
    int relay = 0;

    friend bool operator==(const PduTarget&, const PduTarget&) = default;
};

/// The [pdu] section: the pdudaemon-compatible front, off while neither address is set.
struct PduSettings {
    std::optional<ListenAddress> listen;    ///< HTTP, as pdudaemon's port 16421
    std::optional<ListenAddress> tcpListen; ///< the line protocol, as pdudaemon's port 16422
    /// Who may use it: these networks only, or loopback only when none is given. It changes
    /// relays on a GET without a token, so nothing else is let in.
    QList<QPair<QHostAddress, int>> allow;
    QMap<QString, PduTarget> aliases;

    [[nodiscard]] bool enabled() const { return listen || tcpListen; }
    /// Whether a client at this address may use the front.
    [[nodiscard]] bool allows(const QHostAddress& peer) const;

    friend bool operator==(const PduSettings&, const PduSettings&) = default;
};

struct Config : EngineSettings {
    QString fileName;
    HttpSettings http;
    std::optional<MqttSettings> mqtt;
    PduSettings pdu;
    QStringList notes; ///< worth saying at a check, a start and a reload; nothing stops on them
    QList<SecretFile> secretFiles;
    /// An expired https certificate ("file:line: why"): --check-config and a reload refuse it, a
    /// start serves with it and says so, for the boards must be driven all the same.
    QString expiredCertificate;
};

struct ConfigError {
    QString fileName;
    int line = 0; ///< 0 when the problem is not on one line
    QString problem;

    /// "FILE:LINE: PROBLEM", as compilers print it.
    [[nodiscard]] QString text() const;
};

using ConfigResult = std::variant<Config, ConfigError>;

/// What the loader falls back to.
struct ConfigDefaults {
    QString stateFile; ///< used when [state] file is not given
    quint16 port = 8417;
    QString serviceId; ///< used when [mqtt] service-id is not given; empty: defaultServiceId()
};

/// Reads and checks a whole configuration from text, files it names included (tokens, the MQTT
/// password, the TLS authority, the https certificate and key, the state directory); `fileName`
/// names it in errors and resolves relative paths.
[[nodiscard]] ConfigResult parseConfig(const QByteArray& text, const QString& fileName,
                                       const ConfigDefaults& defaults);
/// Reads the file; a missing or unreadable file is an error on line 0.
[[nodiscard]] ConfigResult loadConfig(const QString& fileName, const ConfigDefaults& defaults);

/// The secret files the system unit's user (a dynamic user in the group dialout, without /home,
/// /root or the machine's /tmp) could not read, each as "FILE:LINE: what and why", for
/// --check-config run outside the unit.
[[nodiscard]] QStringList unreadableByTheUnit(const Config& config);

/// Whether the address is loopback (127.0.0.0/8, ::1).
[[nodiscard]] bool isLoopback(const QHostAddress& address);

/// Whether `base` can start a topic: levels without '+', '#' or NUL, none empty, no leading '$'.
[[nodiscard]] bool IsTopicBase(const QString& base);

/// This machine's service id: from its machine id, so that it stays when the configuration moves.
[[nodiscard]] QString defaultServiceId();

} // namespace quenvor::service
