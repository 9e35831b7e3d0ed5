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

// A blank caption draws nothing, but laying it out costs each time a button on the panel is
// pressed, which Qt repaints at once.
void TPanel::paintEvent(QPaintEvent* event)
{
    if (text().trimmed().isEmpty())
        QFrame::paintEvent(event);
    else
        QLabel::paintEvent(event);
}

QColor TPanel::Colour() const
{
    return palette().color(QPalette::Window);
}

} // namespace quenvor
