#pragma once

#include "BoardPersona.h"
#include "FrameDecoder.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <memory>

class QSocketNotifier;

namespace quenvor {

/// How the board shows what reaches it.
enum class BoardDisplay {
    Live,   ///< the sixteen relays on one line, redrawn in place
    Script, ///< one line per command or warning
    Quiet,  ///< nothing after the port name
};

/// A relay board in software: it holds a pseudo-terminal pair and takes the commands that a
/// program writes to the pair's port side.
class VirtualBoard : public QObject {
    Q_OBJECT
public:
    explicit VirtualBoard(BoardDisplay display, QObject* parent = nullptr);
    ~VirtualBoard() override;

    /// Makes the pair and starts reading. Returns the system's reason when it cannot.
    [[nodiscard]] QString Open();

    /// Keeps a symbolic link at `path` to the pty from now on, through replugs, until
    /// destroyed. Returns why it cannot; a file that is not a link is never replaced.
    [[nodiscard]] QString KeepLink(const QString& path);

    /// Unplugs the board, as a USB adapter pulled out (the port side sees a hang-up), and plugs
    /// it in again on a new pty; the link follows. Returns the system's reason when it cannot.
    [[nodiscard]] QString Replug();

    /// The name a user types into the port selector, such as "pts/4".
    [[nodiscard]] QByteArray PortName() const { return portName_; }

    /// Takes bytes no faster than a 14400 8N1 line carries them (10 bits a byte), so that a
    /// sender that outpaces the line sees the pair's queue fill as on a real board.
    void SetRealPace(bool on);

    /// Plays a board of another type than today's from now on.
    void SetPersona(std::unique_ptr<BoardPersona> persona);

    /// Does what a line typed at the board says: "on N [ADDRESS]" or "off N [ADDRESS]" switches
    /// a relay as its own button would, "silent" stops the board taking or answering anything,
    /// "answer" starts it again. Returns why the line cannot be done.
    [[nodiscard]] QString AtTheBoard(const QString& line);

    /// Prints the greeting and, when live, the relay line.
    void Start();

    /// Ends the live line so the shell prompt starts on a fresh one.
    void Stop();

private:
    void Close();
    [[nodiscard]] QString PointLink();
    void ReadCommands();
    [[nodiscard]] qsizetype PacedBudget();
    void CheckLine();
    void Show(const DecodedFrame& frame);
    void Show(const BoardTurn& turn);
    [[nodiscard]] std::uint32_t BaudRate() const;
    void Warn(const QString& text);
    void Redraw();

    BoardDisplay display_;
    int master_ = -1;
    int port_ = -1;
    QByteArray portName_;
    QString link_; ///< kept pointing at the pty, removed at the end
    std::unique_ptr<QSocketNotifier> readable_;
    bool realPace_ = false;
    QElapsedTimer paceClock_;
    qint64 lineFreeAtNs_ = 0; ///< when the line has delivered the last byte taken
    bool paceBehind_ = false; ///< bytes were waiting at the last look
    QTimer paceTimer_;
    FrameDecoder decoder_;
    std::array<bool, LastRelay> relays_{};
    std::unique_ptr<BoardPersona> persona_;
    bool silent_ = false;
    QString lastCommand_;
    QString reportedLine_; ///< the wrong line setting last warned about
};

} // namespace quenvor
