#include "PanelWidgets.h"

#include <QPainter>
#include <QStyleOptionFrame>
#include <QStyleOptionTabWidgetFrame>
#include <QStylePainter>
#include <QTabBar>
#include <qdrawutil.h>

namespace quenvor {

BevelPanel::BevelPanel(QWidget* parent) : QLabel(parent)
{
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Raised);
    setLineWidth(1);
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
}

void BevelPanel::setColour(const QColor& colour)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colour);
    setPalette(colours);
}

QColor BevelPanel::colour() const
{
    return palette().color(QPalette::Window);
}

// A blank caption draws nothing, but laying it out costs each time a button on the panel is
// pressed, which Qt repaints at once.
void BevelPanel::paintEvent(QPaintEvent* event)
{
    if (text().trimmed().isEmpty())
        QFrame::paintEvent(event);
    else
        QLabel::paintEvent(event);
}

// A dotted line in the text colour shows on any background, the status panel's red and green
// included, where a style's own focus colour may not.
void drawFocusFrame(QWidget* widget, QPainter& painter, int inset)
{
    painter.save();
    painter.setPen(QPen(widget->palette().color(QPalette::WindowText), 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(widget->rect().adjusted(inset, inset, -inset - 1, -inset - 1));
    painter.restore();
}

PanelButton::PanelButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {}

void PanelButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    drawFocusFrame(this, painter, 3);
}

CaptionedFrame::CaptionedFrame(const QString& caption, QWidget* parent) : QGroupBox(caption, parent)
{
}

// Styles such as Fusion put the frame below the caption; this one is etched through the
// caption's middle, as on the platform the layout comes from.
void CaptionedFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const QRect caption(8, 0, metrics.horizontalAdvance(title()) + 4, metrics.height());
    painter.save();
    painter.setClipRegion(QRegion(rect()).subtracted(caption));
    qDrawShadeRect(&painter, rect().adjusted(0, metrics.height() / 2, 0, 0), palette(), true, 1, 0);
    painter.restore();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(caption, Qt::AlignCenter, title());
}

Notebook::Notebook(QWidget* parent) : QWidget(parent), tabs_(new QTabBar(this))
{
    tabs_->setDrawBase(false);
    setFocusPolicy(Qt::TabFocus);
    setFocusProxy(tabs_);
}

QWidget* Notebook::addPage(const QString& caption, QPoint topLeft)
{
    tabs_->addTab(caption);
    page_ = new QWidget(this);
    pageAt_ = topLeft;
    placePage();
    return page_;
}

void Notebook::placePage()
{
    tabs_->setGeometry(QRect(QPoint(2, 0), tabs_->sizeHint()));
    if (page_)
        page_->setGeometry(pageAt_.x(), pageAt_.y(), width() - 2 * pageAt_.x(),
                           height() - pageAt_.y() - pageAt_.x());
}

void Notebook::resizeEvent(QResizeEvent*)
{
    placePage();
}

void Notebook::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    frame.shape = QTabBar::RoundedNorth;
    frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    frame.tabBarSize = tabs_->size();
    frame.tabBarRect = tabs_->geometry();
    if (tabs_->count() > 0)
        frame.selectedTabRect = tabs_->tabRect(0).translated(tabs_->pos());
    const int overlap = style()->pixelMetric(QStyle::PM_TabBarBaseOverlap, nullptr, this);
    const int top = tabs_->height() - overlap;
    frame.rect = QRect(0, top, width(), height() - top);
    painter.drawPrimitive(QStyle::PE_FrameTabWidget, frame);
    // Styles such as Fusion fill the page a shade lighter; here the page, like the window, is
    // the button face.
    painter.fillRect(
        frame.rect.adjusted(frame.lineWidth, frame.lineWidth, -frame.lineWidth, -frame.lineWidth),
        palette().color(QPalette::Window));
}

} // namespace quenvor
