#pragma once

#include "FrameDecoder.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <array>
#include <vector>

namespace quenvor::testing {

/// A board that replays command bytes and remembers, for each relay, every state it took, so a
/// test sees a relay that moved twice or visited a state it was neither in nor going to.
class ModelBoard {
public:
    static constexpr int Relays = 16;

    /// `start` is what the coils are; an inverted relay's load is on while its coil is off.
    explicit ModelBoard(std::array<bool, Relays> start = {}, std::array<bool, Relays> inverted = {})
        : state_(start), inverted_(inverted)
    {
    }

    /// Replays bytes; false (with problem() set) on anything that is not a good command.
    bool feed(const QByteArray& bytes)
    {
        for (const DecodedFrame& frame : decoder_.Feed(bytes)) {
            switch (frame.kind) {
            case FrameKind::RelayOn:
            case FrameKind::RelayOff:
                set(frame.relay - 1, frame.kind == FrameKind::RelayOn);
                break;
            case FrameKind::AllOn:
            case FrameKind::AllOff:
                for (int i = 0; i < Relays; ++i)
                    set(i, frame.kind == FrameKind::AllOn);
                break;
            default:
                problem_ = DescribeFrame(frame);
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] bool on(int relay) const { return state_[relay - 1]; }
    [[nodiscard]] const std::array<bool, Relays>& state() const { return state_; }
    /// How often a relay changed state.
    [[nodiscard]] int moves(int relay) const { return moves_[relay - 1]; }
    /// Whether the relay's load is powered.
    [[nodiscard]] bool loadOn(int relay) const { return state_[relay - 1] != inverted_[relay - 1]; }
    /// The most relays of `group` whose loads were on at once.
    [[nodiscard]] int mostOnTogether(const QList<int>& group) const
    {
        int most = 0;
        for (const auto& snapshot : history_) {
            int together = 0;
            for (int relay : group)
                together += snapshot[relay - 1] != inverted_[relay - 1] ? 1 : 0;
            most = std::max(most, together);
        }
        return most;
    }
    [[nodiscard]] QString problem() const { return problem_; }

private:
    void set(int i, bool on)
    {
        if (i < 0 || i >= Relays)
            return;
        if (state_[i] != on)
            ++moves_[i];
        state_[i] = on;
        history_.push_back(state_);
    }

    FrameDecoder decoder_;
    std::array<bool, Relays> state_{};
    std::array<bool, Relays> inverted_{};
    std::array<int, Relays> moves_{};
    std::vector<std::array<bool, Relays>> history_{state_};
    QString problem_;
};

} // namespace quenvor::testing
