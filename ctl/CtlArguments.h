#pragma once

#include "PortNames.h"
#include "RelayCommand.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace quenvor::ctl {

/// quenvorctl's exit codes; a signal that ends it gives 128 + its number.
enum class CtlExit {
    Done = 0,
    OutputFailed = 1,
    BadUsage = 2,
    PortFailed = 3,
    /// A lease held until a signal and then let go: the program's success, exit status 0
    /// whatever the signal was.
    Released = 256,
};

enum class ActionKind { On, Off, AllOn, AllOff, Pulse, Cycle, Toggle };

/// One step on the board, carried out in the order given.
struct CtlAction {
    ActionKind kind = ActionKind::AllOff;
    RelayNumber relay = 0;             ///< all but AllOn and AllOff
    std::chrono::milliseconds hold{0}; ///< Pulse: how long it stays on; Cycle: how long off
    friend bool operator==(const CtlAction&, const CtlAction&) = default;
};

enum class CtlMode { Send, List, MakeToken, Help, Version, BadUsage };

/// What a command line asks for.
struct CtlRequest {
    CtlMode mode = CtlMode::BadUsage;
    QByteArray port = "COM1";
    bool verbose = false;
    std::chrono::milliseconds wait{0}; ///< how long to wait for a port that another program holds
    std::vector<CtlAction> actions;
    QString type;     ///< --type: a board type's name; empty: today's board
    int address = 0;  ///< --address, on a bus
    int relays = 0;   ///< --relays; 0: the type's own count
    bool get = false; ///< with --type: read the board back after the actions
    QString error;    ///< for BadUsage: what is wrong, for people
};

/// quenvorctl's command line, read with QCommandLineParser.
class CtlArguments {
public:
    CtlArguments();

    /// Reads a whole command line, the program's name first.
    [[nodiscard]] CtlRequest Parse(const QStringList& arguments);

    /// The --help text.
    [[nodiscard]] QString HelpText() const { return parser_.helpText(); }

private:
    [[nodiscard]] QString ReadBoardType(CtlRequest& request, QStringList& words) const;

    QCommandLineParser parser_;
    QCommandLineOption port_;
    QCommandLineOption verbose_;
    QCommandLineOption wait_;
    QCommandLineOption type_;
    QCommandLineOption address_;
    QCommandLineOption relays_;
    QCommandLineOption help_;
    QCommandLineOption version_;
};

/// The one line shown after a usage error.
[[nodiscard]] QString UsageLine();

/// Reads the words after the options as actions, for relays 1 to `last`. Returns what is
/// wrong, or an empty string.
[[nodiscard]] QString ReadActions(const QStringList& words, std::vector<CtlAction>& actions,
                                  RelayNumber last = LastRelay);

/// A time with its unit, "500ms", "30s", "2m" or "1h", or a bare number counted in `bare` where
/// the caller has a unit for it; at most 24 days (what a timer takes). Empty when it is not one.
[[nodiscard]] std::optional<std::chrono::milliseconds>
ReadDuration(const QString& text, std::optional<std::chrono::milliseconds> bare = std::nullopt);

/// A relay, a list or ranges, "5", "1-4,7", into `relays` in the order written (repeats kept),
/// each 1 to `last`. Returns what is wrong, and then adds none, or an empty string.
[[nodiscard]] QString ReadRelays(const QString& word, std::vector<RelayNumber>& relays,
                                 RelayNumber last = LastRelay);

/// The exit-status table, as --help and the man page give it.
[[nodiscard]] QString ExitStatusHelp();

/// Actions that only quenvord can carry out, and why; empty for the others.
[[nodiscard]] QString ServiceOnlyReason(const QString& word);

/// A token for quenvord: 32 random bytes in base64url without padding, so that it has no "/",
/// "+" or "=" and fits in a URL's user:password part as it is.
[[nodiscard]] QByteArray MakeToken();

/// One line a port, "COMn" first, then its device, description, USB IDs and serial number.
[[nodiscard]] QStringList PortListLines(const std::vector<SerialPortEntry>& ports);

} // namespace quenvor::ctl
