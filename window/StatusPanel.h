#pragma once

#include "PanelWidgets.h"

namespace quenvor {

/// The status line at the foot of the window: two lines of text on a coloured panel, and the
/// reason behind a failure. The panel takes keyboard focus, so that the reason can be reached
/// without a mouse: with the focus, the reason shows in a note below the panel, and a screen
/// reader finds it in the accessible description.
class StatusPanel : public BevelPanel {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent = nullptr);

    /// The two labels the panel writes to.
    void setLines(QLabel* portLine, QLabel* boardLine);

    /// Shows the two texts on the colour, with the reason (empty when there is none).
    void showStatus(const QString& portText, const QString& boardText, const QColor& colour,
                    const QString& reason);

    [[nodiscard]] QString reason() const { return reason_; }
    /// The note that shows the reason while the panel has the focus.
    [[nodiscard]] QLabel* reasonNote() const { return reasonNote_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showReasonNote();

    QLabel* portLine_ = nullptr;
    QLabel* boardLine_ = nullptr;
    QLabel* reasonNote_;
    QString reason_;
};

} // namespace quenvor
