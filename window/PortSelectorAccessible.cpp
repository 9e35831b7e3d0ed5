/*
 * Tells assistive tools what a PortSelector is: a combo box holding a list and an editable field,
 * with an item per entry that can be read and picked even while the list is closed. A factory
 * hands out the combo box and list interfaces, and the list creates its entries' interfaces on
 * demand. They read the selector live rather than keep copies, and act on it through pickEntry(),
 * showPopup() and hidePopup(). Qt caches one interface per object, so descriptions it made earlier
 * have to be dropped before the factory's can take their place.
 */
#include "PortSelectorAccessible.h"

#include "PortSelector.h"

#include <QAccessibleWidget>
#include <QLineEdit>
#include <QListView>
#include <QPointer>

#include <vector>

namespace quenvor {

namespace {

QAccessibleInterface* interfaceOf(QObject* object)
{
    return object ? QAccessible::queryAccessibleInterface(object) : nullptr;
}

/// One entry of the list, which a screen reader can read and pick even while the list is closed.
class EntryInterface : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    EntryInterface(PortSelector* selector, int row) : selector_(selector), row_(row) {}

    // A tool may keep this interface after the list shrinks: with three entries left, row 3 is
    // invalid, and it becomes valid again once a fourth is added.
    bool isValid() const override { return selector_ && row_ < selector_->count(); }
    // An entry is a model row without a QObject, so Qt cannot tie this interface's lifetime to
    // one; the list interface releases it.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override
    {
        return selector_ ? selector_->window()->windowHandle() : nullptr;
    }

    QAccessibleInterface* parent() const override
    {
        return selector_ ? interfaceOf(selector_->view()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text kind) const override
    {
        if (!isValid())
            return {};
        if (kind == QAccessible::Name)
            return selector_->itemText(row_);
        if (kind == QAccessible::Description)
            return selector_->itemData(row_, Qt::ToolTipRole).toString();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        // A closed list has no place on screen, and the empty rectangle also keeps childAt() from
        // finding entries in it.
        if (!isValid() || !selector_->view()->isVisible())
            return {};
        const QListView* list = selector_->view();
        const QRect cell = list->visualRect(list->model()->index(row_, 0));
        return {list->viewport()->mapToGlobal(cell.topLeft()), cell.size()};
    }

    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        // Follows the picked entry, not the list's highlight, which may sit elsewhere while the
        // pointer moves over an open list.
        state.selected = selector_->currentIndex() == row_;
        state.invisible = !selector_->view()->isVisible();
        state.disabled = !selector_->isEnabled();
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // Qt reaches the action methods through this cast; without it the entry could be read but
        // would offer no press.
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override
    {
        if (name == pressAction() && isValid() && selector_->isEnabled())
            selector_->pickEntry(row_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<PortSelector> selector_;
    int row_;
};

/// The drop-down list: a window of its own, so Qt would not count it among the selector's
/// children, and its rows are the selector's entries.
class EntryListInterface : public QAccessibleWidget {
public:
    explicit EntryListInterface(QListView* list) : QAccessibleWidget(list, QAccessible::List) {}

    ~EntryListInterface() override
    {
        // The entries are registered under ids and belong to no object, so they stay in Qt's cache
        // until they are deleted here.
        for (const QAccessible::Id id : entries_)
            QAccessible::deleteAccessibleInterface(id);
    }

    QAccessibleInterface* parent() const override { return interfaceOf(selector()); }

    int childCount() const override { return selector() ? selector()->count() : 0; }

    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        // Fills up to the asked row, so that an entry's place in entries_ equals its row: a first
        // child(2) registers rows 0, 1 and 2, and a later child(1) finds its interface ready.
        while (entries_.size() <= std::size_t(index))
            entries_.push_back(QAccessible::registerAccessibleInterface(
                new EntryInterface(selector(), int(entries_.size()))));
        return QAccessible::accessibleInterface(entries_[std::size_t(index)]);
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // entries_ does not shrink with the list. If six rows were registered and three remain,
        // the interface for row 5 is still found but reported as -1.
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (QAccessible::accessibleInterface(entries_[i]) == child)
                return int(i) < childCount() ? int(i) : -1;
        return -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        for (int i = 0; i < childCount(); ++i) {
            QAccessibleInterface* entry = child(i);
            if (entry && entry->rect().contains(x, y))
                return entry;
        }
        return nullptr;
    }

private:
    // Gives null once the selector's own destructor has finished and its base class is deleting
    // the children; the callers then report no parent and no entries.
    PortSelector* selector() const { return qobject_cast<PortSelector*>(object()->parent()); }

    mutable std::vector<QAccessible::Id> entries_;
};

/// The selector itself: a combo box with its list first and its editable field second, as Qt
/// shows its own editable combo boxes.
class SelectorInterface : public QAccessibleWidget {
public:
    explicit SelectorInterface(PortSelector* selector)
        : QAccessibleWidget(selector, QAccessible::ComboBox)
    {
    }

    int childCount() const override { return 2; }

    QAccessibleInterface* child(int index) const override
    {
        if (index == 0)
            return interfaceOf(selector()->view());
        if (index == 1)
            return interfaceOf(selector()->lineEdit());
        return nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child)
            return -1;
        // The positions must match child(): the list is 0, the field is 1.
        if (child->object() == selector()->view())
            return 0;
        if (child->object() == selector()->lineEdit())
            return 1;
        return -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        QAccessibleInterface* field = child(1);
        // The list is not searched: it is a window of its own, outside the selector's area.
        return field && field->rect().contains(x, y) ? field : nullptr;
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return selector()->currentText();
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.expandable = true;
        state.expanded = selector()->view()->isVisible();
        state.collapsed = !state.expanded;
        state.hasPopup = true;
        return state;
    }

    QStringList actionNames() const override
    {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override
    {
        // Both names toggle the list, so a press on an open selector closes it without a pick.
        if (name != showMenuAction() && name != pressAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        if (selector()->view()->isVisible())
            selector()->hidePopup();
        else
            selector()->showPopup();
    }

private:
    PortSelector* selector() const { return static_cast<PortSelector*>(object()); }
};

QAccessibleInterface* selectorInterfaces(const QString&, QObject* object)
{
    if (auto* selector = qobject_cast<PortSelector*>(object))
        return new SelectorInterface(selector);
    auto* list = qobject_cast<QListView*>(object);
    // Being a list view inside a selector is not enough: it must be the one reported as view().
    // Null for other objects lets Qt go on to its other factories.
    if (auto* selector = list ? qobject_cast<PortSelector*>(list->parent()) : nullptr;
        selector && selector->view() == list)
        return new EntryListInterface(list);
    return nullptr;
}

} // namespace

void DescribeToAccessibility(PortSelector* selector)
{
    static const bool installed = [] {
        QAccessible::installFactory(selectorInterfaces);
        return true;
    }();
    (void)installed;
    // With a screen reader about, Qt describes each widget as it is created, when it is no
    // more than a plain QWidget: those descriptions give way to ours.
    QAccessibleInterface* early = QAccessible::queryAccessibleInterface(selector);
    // The cast tells our description from a generic one. Deleting the cached one makes the next
    // query go through the factory.
    if (early && !dynamic_cast<SelectorInterface*>(early))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(early));
    early = QAccessible::queryAccessibleInterface(selector->view());
    if (early && !dynamic_cast<EntryListInterface*>(early))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(early));
}

} // namespace quenvor
