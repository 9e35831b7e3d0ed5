/*
 * Cuts a byte stream into relay commands and stray runs by matching it against a table of command
 * patterns. Feed adds each byte to pending_, moves bytes from its front to a stray run while no
 * pattern can start that way, and emits a frame once a pattern is matched in full. pending_
 * outlives the call, so a command split across calls goes on where it stopped, while the stray run
 * is local and is reported before Feed returns. DescribeFrame turns a frame into text.
 */
#include "FrameDecoder.h"

#include <algorithm>

namespace quenvor {

namespace {

// In a pattern, stands for any decimal digit.
constexpr char AnyDigit = '#';

struct FramePattern {
    QByteArray bytes;
    FrameKind kind;
    RelayNumber relay;
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Every command the board takes, then the same shape for relay numbers it does not have.
// No pattern is the start of another, so a pattern is done as soon as it is matched.
const std::vector<FramePattern>& Patterns()
{
    // Built on first use and then left unchanged, so the pointers CompletedPattern returns stay
    // valid.
    static const std::vector<FramePattern> patterns = [] {
        std::vector<FramePattern> list;
        for (RelayNumber n = FirstRelay; n <= LastRelay; ++n) {
            list.push_back({RelayCommand(n, true), FrameKind::RelayOn, n});
            list.push_back({RelayCommand(n, false), FrameKind::RelayOff, n});
        }
        list.push_back({AllCommand(true), FrameKind::AllOn, 0});
        list.push_back({AllCommand(false), FrameKind::AllOff, 0});
        // These must stay last: the shape with its digits masked also fits FirstRelay's own
        // command, and CompletedPattern returns the first match.
        for (const bool on : {true, false}) {
            QByteArray shape = RelayCommand(FirstRelay, on);
            std::replace_if(shape.begin(), shape.end(), IsDigit, AnyDigit);
            list.push_back({shape, FrameKind::UnknownRelay, 0});
        }
        return list;
    }();
    return patterns;
}

// True when `bytes` is all of the pattern or its beginning.
bool Begins(const QByteArray& pattern, const QByteArray& bytes)
{
    if (bytes.size() > pattern.size())
        return false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const bool same = pattern[i] == AnyDigit ? IsDigit(bytes[i]) : pattern[i] == bytes[i];
        if (!same)
            return false;
    }
    return true;
}

bool CanBecomeFrame(const QByteArray& bytes)
{
    return std::any_of(Patterns().begin(), Patterns().end(),
                       [&bytes](const FramePattern& p) { return Begins(p.bytes, bytes); });
}

const FramePattern* CompletedPattern(const QByteArray& bytes)
{
    for (const FramePattern& pattern : Patterns())
        if (pattern.bytes.size() == bytes.size() && Begins(pattern.bytes, bytes))
            return &pattern;
    return nullptr;
}

// Gathers the digits in order and skips all else, so "17+//" gives 1, then 1 * 10 + 7 = 17.
RelayNumber NumberIn(const QByteArray& bytes)
{
    RelayNumber number = 0;
    for (const char c : bytes)
        if (IsDigit(c))
            number = number * 10 + (c - '0');
    return number;
}

QString Printable(const QByteArray& bytes)
{
    QString text;
    for (const char c : bytes)
        text += (c >= ' ' && c < 0x7f) ? QChar::fromLatin1(c) : QLatin1Char('.');
    return text;
}

} // namespace

std::vector<DecodedFrame> FrameDecoder::Feed(QByteArrayView bytes)
{
    std::vector<DecodedFrame> frames;
    QByteArray stray;
    const auto reportStray = [&frames, &stray] {
        if (!stray.isEmpty())
            frames.push_back({FrameKind::StrayBytes, 0, stray});
        stray.clear();
    };
    for (const char byte : bytes) {
        pending_.append(byte);
        // The oldest pending byte cannot start a command any more; the ones after it still might.
        while (!pending_.isEmpty() && !CanBecomeFrame(pending_)) {
            stray.append(pending_.front());
            pending_.remove(0, 1);
        }
        if (const FramePattern* pattern = CompletedPattern(pending_)) {
            // The stray bytes came before this command, so they go out first to keep the order of
            // the line.
            reportStray();
            // The masked patterns carry only a placeholder 0, so an unknown number has to be read
            // from the bytes themselves.
            const RelayNumber relay =
                pattern->kind == FrameKind::UnknownRelay ? NumberIn(pending_) : pattern->relay;
            frames.push_back({pattern->kind, relay, pending_});
            pending_.clear();
        }
    }
    reportStray();
    return frames;
}

QString DescribeFrame(const DecodedFrame& frame)
{
    switch (frame.kind) {
    case FrameKind::RelayOn:
        return QStringLiteral("relay %1 on").arg(frame.relay);
    case FrameKind::RelayOff:
        return QStringLiteral("relay %1 off").arg(frame.relay);
    case FrameKind::AllOn:
        return QStringLiteral("all on");
    case FrameKind::AllOff:
        return QStringLiteral("all off");
    case FrameKind::UnknownRelay:
        return QStringLiteral("unknown relay %1 in \"%2\"")
            .arg(frame.relay)
            .arg(Printable(frame.bytes));
    case FrameKind::StrayBytes:
        // Both arguments go in at once, so a "%2" among the stray bytes is not taken for a
        // placeholder.
        return QStringLiteral("stray bytes \"%1\" (%2)")
            .arg(Printable(frame.bytes), QString::fromLatin1(frame.bytes.toHex(' ')));
    }
    return {};
}

} // namespace quenvor
