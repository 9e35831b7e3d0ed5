#pragma once

#include "PortNames.h"
#include "SelectorRules.h"

#include <QElapsedTimer>
#include <QWidget>

#include <vector>

class QAbstractItemModel;
class QInputMethodEvent;
class QKeyEvent;
class QLineEdit;
class QListView;
class QStandardItemModel;
class QStyleOptionComboBox;

namespace quenvor {

/// The port selector: a text field with a drop-down list of port names, both owned here.
/// Every key, paste and pick goes through SelectorRules; the widget only carries out the result
/// and raises changed() for what a user does, never for what code sets.
class PortSelector : public QWidget {
    Q_OBJECT
public:
    explicit PortSelector(QWidget* parent = nullptr);

    /// Where the list learns, each time it opens, which device each "COMn" maps to.
    void setPortLister(PortLister lister);

    void addItem(const QString& text);
    void addItems(const QStringList& texts);
    void clear();
    [[nodiscard]] int count() const;
    [[nodiscard]] QString itemText(int index) const;
    [[nodiscard]] QVariant itemData(int index, int role) const;

    /// The current entry, or -1; setting it from code shows its text and raises nothing.
    [[nodiscard]] int currentIndex() const { return current_; }
    void setCurrentIndex(int index);
    [[nodiscard]] QString currentText() const;
    /// Sets the field's text from code, leaving the current entry as it is.
    void setEditText(const QString& text);

    [[nodiscard]] QLineEdit* lineEdit() const { return edit_; }
    [[nodiscard]] QListView* view() const { return list_; }
    [[nodiscard]] QAbstractItemModel* model() const;
    [[nodiscard]] int maxVisibleItems() const { return VisibleRows; }

    /// The text, selection, caret and current entry as the user sees them.
    [[nodiscard]] SelectorState state() const;

    /// Re-reads the machine's ports into the entries' tooltips, then opens the list.
    void showPopup();
    void hidePopup();
    /// Picks an entry as a click on it in the list does; for accessibility tools.
    void pickEntry(int index);

    [[nodiscard]] QSize sizeHint() const override;

    static constexpr int VisibleRows = 8;
    static constexpr int RowHeight = 13;

signals:
    /// A pick or an edit by the user.
    void changed();
    /// Return in the field: try the name shown once more.
    void confirmed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    enum class KeyUse { Edit, Ignore, PassOn, OpenList, Confirm };
    struct KeyMeaning {
        KeyUse use = KeyUse::PassOn;
        std::vector<SelectorAction> actions;
        bool copySelection = false; ///< a cut: the selection goes to the clipboard first
    };

    [[nodiscard]] KeyMeaning meaningOf(const QKeyEvent& key) const;
    [[nodiscard]] bool takeCommittedText(const QInputMethodEvent& event);
    [[nodiscard]] bool filterFieldEvent(QEvent* event);
    [[nodiscard]] bool filterListEvent(QEvent* event);
    [[nodiscard]] bool filterListMouse(QEvent* event);
    void carry(const KeyMeaning& meaning);
    void apply(const SelectorAction& action);
    void show(const SelectorState& state);
    void refreshPortTips();
    void initStyleOption(QStyleOptionComboBox& option) const;

    QLineEdit* edit_;
    QStandardItemModel* model_;
    QListView* list_;
    int current_ = SelectorState::NoEntry;
    PortLister portLister_;
    QElapsedTimer popupClock_;
    bool pressedInList_ = false;
};

} // namespace quenvor
