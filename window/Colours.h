#pragma once

#include <QColor>
#include <QPalette>

namespace quenvor {

/// A relay switched on, and a port that opened.
inline const QColor clLime{0, 255, 0};
/// A port that failed to open.
inline const QColor clRed{255, 0, 0};
/// The desktop colour behind the relay buttons; Qt has no such role, so the classic one.
inline const QColor clBackground{58, 110, 165};

/// The system's button face: a relay switched off, and the window's background.
[[nodiscard]] inline QColor clBtnFace()
{
    return QPalette().color(QPalette::Button);
}

} // namespace quenvor
