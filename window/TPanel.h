#pragma once

#include <QColor>
#include <QLabel>

namespace quenvor {

/// A panel with a raised bevel, a centred caption and a background colour of its own.
class TPanel : public QLabel {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent = nullptr);

    void SetColour(const QColor& colour);
    [[nodiscard]] QColor Colour() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quenvor
