#include "TPanel.h"

namespace quenvor {

TPanel::TPanel(QWidget* parent) : QLabel(parent)
{
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Raised);
    setLineWidth(1);
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
}

void TPanel::SetColour(const QColor& colour)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colour);
    setPalette(colours);
}

QColor TPanel::Colour() const
{
    return palette().color(QPalette::Window);
}

} // namespace quenvor
