#pragma once

#include <QComboBox>

namespace quenvor {

/// The port selector: an editable drop-down that raises OnChange only for what a user does.
class PortComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit PortComboBox(QWidget* parent = nullptr);

signals:
    /// A pick or an edit by the user; selecting from code raises nothing.
    void OnChange();
};

} // namespace quenvor
