#pragma once

#include "RelayCommand.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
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
};

struct HttpSettings {
    QList<ListenAddress> listen;
    QList<Token> tokens; ///< when any is set, every request needs one
    QStringList hosts;   ///< Host names accepted besides loopback names and IP literals
};

enum class OnConnect { Restore, Off, Leave };

/// Relays that are never on together.
struct Interlock {
    QString name;
    QList<int> relays;
};

struct BoardSettings {
    QString name;
    QString port;
    OnConnect onConnect = OnConnect::Restore;
    std::array<QString, LastRelay> labels{};
    std::array<std::optional<std::chrono::milliseconds>, LastRelay> maxOn{};
    QList<Interlock> interlocks;
    std::chrono::milliseconds pulseDefault{500};

    /// The interlock holding `relay`, if any.
    [[nodiscard]] const Interlock* interlockOf(int relay) const;
};

/// The [mqtt] section; read here so that an unknown key anywhere is an error with its line.
struct MqttSettings {
    QString broker; ///< mqtt://host:port or mqtts://host:port
    QString username;
    QString passwordFile;
    QString topic = QStringLiteral("quenvor");
    QString discovery = QStringLiteral("homeassistant"); ///< empty: no discovery
    QString tlsCa;
};

struct Config {
    QString fileName;
    HttpSettings http;
    QString stateFile;
    QList<BoardSettings> boards;
    std::optional<MqttSettings> mqtt;

    [[nodiscard]] const BoardSettings* board(const QString& name) const;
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
};

/// Reads a whole configuration from text; `fileName` names it in errors and resolves relative
/// token files.
[[nodiscard]] ConfigResult parseConfig(const QByteArray& text, const QString& fileName,
                                       const ConfigDefaults& defaults);
/// Reads the file; a missing or unreadable file is an error on line 0.
[[nodiscard]] ConfigResult loadConfig(const QString& fileName, const ConfigDefaults& defaults);

/// "30m", "1h", "500ms", "2s", "1500" (milliseconds).
[[nodiscard]] std::optional<std::chrono::milliseconds> parseDuration(const QString& text);

/// Whether the address is loopback (127.0.0.0/8, ::1).
[[nodiscard]] bool isLoopback(const QHostAddress& address);

} // namespace quenvor::service
