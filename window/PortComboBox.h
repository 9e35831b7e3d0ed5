#pragma once

#include "PortNames.h"
#include "SelectorRules.h"

#include <QComboBox>
#include <QElapsedTimer>

#include <vector>

class QInputMethodEvent;
class QKeyEvent;

namespace quenvor {

/// The port selector: an editable drop-down that raises OnChange only for what a user does.
/// Every key, paste and pick goes through SelectorRules; the widget only carries out the result.
class PortComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit PortComboBox(QWidget* parent = nullptr);

    /// Where the list learns, each time it opens, which device each "COMn" maps to.
    void SetPortLister(PortLister lister);

    /// The text, selection, caret and current entry as the user sees them.
    [[nodiscard]] SelectorState State() const;

    /// Re-reads the machine's ports into the entries' tooltips, then opens the list.
    void showPopup() override;

signals:
    /// A pick or an edit by the user; selecting from code raises nothing.
    void OnChange();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    enum class KeyUse { Edit, Ignore, PassOn };
    struct KeyMeaning {
        KeyUse use = KeyUse::PassOn;
        std::vector<SelectorAction> actions;
        bool copySelection = false; ///< a cut: the selection goes to the clipboard first
    };

    [[nodiscard]] KeyMeaning MeaningOf(const QKeyEvent& key) const;
    [[nodiscard]] bool TakeCommittedText(const QInputMethodEvent& event);
    [[nodiscard]] bool FilterListEvent(QEvent* event);
    [[nodiscard]] bool FilterListMouse(QEvent* event);
    void Carry(const KeyMeaning& meaning);
    void Apply(const SelectorAction& action);
    void Show(const SelectorState& state);
    void RefreshPortTips();

    PortLister portLister_;
    QElapsedTimer popupClock_;
    bool pressedInList_ = false;
};

} // namespace quenvor
