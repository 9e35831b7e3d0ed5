#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace quenvor::service {

/// What a pdudaemon client asks for.
enum class PduCommand { On, Off, Reboot, Status };

/// One request as pdudaemon's clients send it: a PDU (our board) and a port (our relay), or an
/// alias for both. Only the form is checked here; whether the board and relay exist is not.
struct PduRequest {
    PduCommand command = PduCommand::Status;
    QString hostname;
    int port = 0;
    QString alias;            ///< set instead of hostname and port
    std::optional<int> delay; ///< seconds, as given

    /// Longest line the TCP front reads, end of line included.
    static constexpr qsizetype MaxLineBytes = 256;
    /// Longest delay taken, in seconds: a day, as the engine's longest cycle.
    static constexpr int MaxDelay = 24 * 60 * 60;
    /// What a reboot waits between off and on when no delay is given, as pdudaemon does.
    static constexpr int DefaultRebootDelay = 5;
};

/// "PDU PORT on|off|reboot [DELAY]", the TCP front's one line (its end may be there or not).
[[nodiscard]] std::optional<PduRequest> parsePduLine(QByteArrayView line);
/// GET /power/control/on|off|reboot?hostname=PDU&port=N[&delay=S] or ?alias=NAME, and
/// /power/status with the same names. `path` and `query` as sent, still percent-encoded.
[[nodiscard]] std::optional<PduRequest> parsePduHttp(QByteArrayView path, QByteArrayView query);

} // namespace quenvor::service
