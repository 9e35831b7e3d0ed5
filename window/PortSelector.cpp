/*
 * Draws an editable combo box from a line edit, a popup list view and an item model, and sends
 * user input down one path. Event filters on the field, the list and its viewport turn keys and
 * mouse releases into actions. apply() gives the action and a snapshot from state() to
 * SelectorRules, show() writes the answer back, and changed() follows if the rules ask for it.
 * Edits the field makes by itself join that path through textEdited. The setters write to the
 * widgets directly and stay silent, because setText() does not emit textEdited. The picked entry
 * lives in current_; the list's own current index is only a highlight.
 */
#include "PortSelector.h"

#include "PortSelectorAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QScreen>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace quenvor {

namespace {

// What a plain field would insert, as Qt's own line edit decides it.
bool isTyping(const QString& text, Qt::KeyboardModifiers modifiers)
{
    if (text.isEmpty())
        return false;
    if (modifiers == Qt::ControlModifier || modifiers == (Qt::ControlModifier | Qt::ShiftModifier))
        return false;
    const QChar first = text[0];
    return first.isPrint() || first.category() == QChar::Other_Format ||
           first.category() == QChar::Other_PrivateUse ||
           (first.isHighSurrogate() && text.size() > 1 && text[1].isLowSurrogate());
}

// Characters one by one, a surrogate pair staying together.
std::vector<SelectorAction> typedCharacters(const QString& text)
{
    std::vector<SelectorAction> actions;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // For a letter followed by an emoji the size is 3: i = 0 takes one unit, i = 1 takes two
        // and moves i to 2, and the loop ends at 3. A high surrogate at the very end goes alone.
        const qsizetype width = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        actions.push_back(SelectorAction::typed(text.mid(i, width)));
        i += width - 1;
    }
    return actions;
}

bool opensOrClosesList(const QKeyEvent& key)
{
    switch (key.key()) {
    case Qt::Key_F4:
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        return key.modifiers() & Qt::AltModifier;
    default:
        return false;
    }
}

bool closesList(const QKeyEvent& key)
{
    return key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter || opensOrClosesList(key);
}

// Rows as high as the list's items were on the platform the layout comes from.
class FixedRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // showPopup() sizes the list as rows * RowHeight, so the rows must really be that high;
        // only the width comes from the content.
        return {QStyledItemDelegate::sizeHint(option, index).width(), PortSelector::RowHeight};
    }
};

} // namespace

PortSelector::PortSelector(QWidget* parent)
    : QWidget(parent), edit_(new QLineEdit(this)), model_(new QStandardItemModel(this)),
      list_(new QListView(this))
{
    // The field takes the focus, in the window's tab chain and on a click anywhere here.
    setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(edit_);
    // A click on the arrow while the list is open only closes it.
    setAttribute(Qt::WA_NoMouseReplay);

    edit_->setFrame(false);
    edit_->setMaxLength(int(PortNameLimit));
    edit_->installEventFilter(this);
    // What the field still edits by itself (undo, its context menu, a drop, an input method)
    // is reported as such an edit.
    connect(edit_, &QLineEdit::textEdited, this,
            [this](const QString& text) { apply(SelectorAction::edited(text)); });
    // A screen reader announces the selector's value as it changes, whoever changed it.
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!QAccessible::isActive())
            return;
        QAccessibleValueChangeEvent event(this, text);
        QAccessible::updateAccessibility(&event);
    });

    list_->setWindowFlags(Qt::Popup);
    list_->setAttribute(Qt::WA_WindowPropagation);
    list_->setModel(model_);
    list_->setItemDelegate(new FixedRowDelegate(list_));
    list_->setUniformItemSizes(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setMouseTracking(true);
    list_->installEventFilter(this);
    // Mouse events of a scrolling view arrive at its viewport and key events at the view itself,
    // so both need the filter.
    list_->viewport()->installEventFilter(this);
    // Comes last, because it looks up the interfaces of the selector and of view(), which needs
    // list_ to be set.
    DescribeToAccessibility(this);
}

void PortSelector::setPortLister(PortLister lister)
{
    portLister_ = std::move(lister);
}

void PortSelector::addItem(const QString& text)
{
    auto* item = new QStandardItem(text);
    item->setEditable(false);
    model_->appendRow(item);
}

void PortSelector::addItems(const QStringList& texts)
{
    for (const QString& text : texts)
        addItem(text);
}

void PortSelector::clear()
{
    // current_ must be reset along with the rows, or it would point at one that is gone. Clearing
    // the field emits textChanged but not textEdited, so changed() is not raised.
    model_->clear();
    current_ = SelectorState::NoEntry;
    edit_->clear();
}

int PortSelector::count() const
{
    return model_->rowCount();
}

QString PortSelector::itemText(int index) const
{
    return model_->index(index, 0).data(Qt::DisplayRole).toString();
}

QVariant PortSelector::itemData(int index, int role) const
{
    return model_->index(index, 0).data(role);
}

QAbstractItemModel* PortSelector::model() const
{
    return model_;
}

void PortSelector::setCurrentIndex(int index)
{
    current_ = index >= 0 && index < count() ? index : SelectorState::NoEntry;
    edit_->setText(current_ == SelectorState::NoEntry ? QString() : itemText(current_));
}

QString PortSelector::currentText() const
{
    return edit_->text();
}

void PortSelector::setEditText(const QString& text)
{
    edit_->setText(text);
}

SelectorState PortSelector::state() const
{
    SelectorState state;
    state.text = edit_->text();
    state.caret = edit_->cursorPosition();
    // QLineEdit::selectionStart() gives -1 when nothing is selected, so the rules get the caret
    // position instead.
    state.selectionStart = edit_->hasSelectedText() ? edit_->selectionStart() : state.caret;
    state.selectionLength = edit_->selectedText().size();
    state.currentEntry = current_;
    return state;
}

void PortSelector::apply(const SelectorAction& action)
{
    QStringList entries;
    for (int i = 0; i < count(); ++i)
        entries.push_back(itemText(i));
    const SelectorOutcome outcome = SelectorRules(std::move(entries)).apply(state(), action);
    // The new state is in place before the signal, so a slot that reads currentText() or
    // currentIndex() sees the result.
    show(outcome.state);
    if (outcome.raisesChange)
        emit changed();
}

void PortSelector::carry(const KeyMeaning& meaning)
{
    // Has to precede the actions, because the deletion that completes the cut removes the
    // selection.
    if (meaning.copySelection)
        QGuiApplication::clipboard()->setText(edit_->selectedText());
    // Each action starts from the state the one before it left, so three typed characters are
    // three passes through the rules and may raise changed() three times.
    for (const SelectorAction& action : meaning.actions)
        apply(action);
}

void PortSelector::show(const SelectorState& state)
{
    current_ = state.currentEntry;
    // setText() wipes the undo history and moves the caret, so it is skipped when the field
    // already holds the text, as after an edit the rules leave unchanged.
    if (edit_->text() != state.text)
        edit_->setText(state.text);
    const int start = int(state.selectionStart);
    const int length = int(state.selectionLength);
    // A negative length puts the caret at the left end. For start 1, length 3 and caret 1,
    // setSelection(4, -3) anchors at 4 and leaves the caret at 1; the plain form would leave it at
    // 4.
    if (length > 0 && state.caret == state.selectionStart)
        edit_->setSelection(start + length, -length);
    else if (length > 0)
        edit_->setSelection(start, length);
    else
        edit_->setCursorPosition(int(state.caret));
    if (list_->isVisible())
        list_->setCurrentIndex(model_->index(current_, 0));
}

PortSelector::KeyMeaning PortSelector::meaningOf(const QKeyEvent& key) const
{
    if (key.matches(QKeySequence::Paste))
        return {KeyUse::Edit, {SelectorAction::paste(QGuiApplication::clipboard()->text())}};
    if (key.matches(QKeySequence::Cut)) {
        // A cut with nothing selected is swallowed: it must neither overwrite the clipboard nor
        // turn into a forward delete.
        if (!edit_->hasSelectedText())
            return {KeyUse::Ignore, {}};
        return {KeyUse::Edit, {SelectorAction::deleteForward()}, true};
    }
    // Tested before the switch, where Alt+Up and Alt+Down would otherwise count as steps.
    if (opensOrClosesList(key))
        return {KeyUse::OpenList, {}};
    switch (key.key()) {
    case Qt::Key_Backspace:
        return {KeyUse::Edit, {SelectorAction::backspace()}};
    case Qt::Key_Delete:
        return {KeyUse::Edit, {SelectorAction::deleteForward()}};
    case Qt::Key_Up:
        return {KeyUse::Edit, {SelectorAction::stepUp()}};
    case Qt::Key_Down:
        return {KeyUse::Edit, {SelectorAction::stepDown()}};
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return {KeyUse::Confirm, {}};
    // Ignored in the field only. While the list is open, filterListEvent() lets through whatever
    // is not an Edit, so the list still pages.
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return {KeyUse::Ignore, {}};
    default:
        break;
    }
    if (isTyping(key.text(), key.modifiers()))
        return {KeyUse::Edit, typedCharacters(key.text())};
    // Caret movement, selection, copying, focus, and the field's other edits, which come back
    // through textEdited.
    return {};
}

bool PortSelector::takeCommittedText(const QInputMethodEvent& event)
{
    // Text still being composed, or replacing existing characters, is left to the field, whose
    // edits come back through textEdited. A finished commit such as "COM" is carried as three
    // typed characters instead.
    if (!event.preeditString().isEmpty() || event.replacementLength() != 0 ||
        !isTyping(event.commitString(), Qt::NoModifier))
        return false;
    carry({KeyUse::Edit, typedCharacters(event.commitString())});
    // Swallowing the event keeps the field from inserting the same text again.
    return true;
}

bool PortSelector::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == edit_)
        return filterFieldEvent(event);
    if (watched == list_->viewport())
        return filterListMouse(event);
    if (watched == list_)
        return filterListEvent(event);
    return QWidget::eventFilter(watched, event);
}

bool PortSelector::filterFieldEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        update();
        return false;
    case QEvent::InputMethod:
        return takeCommittedText(*static_cast<QInputMethodEvent*>(event));
    case QEvent::KeyPress:
        break;
    default:
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    const KeyMeaning meaning = meaningOf(*key);
    switch (meaning.use) {
    case KeyUse::PassOn:
        return false;
    case KeyUse::OpenList:
        showPopup();
        break;
    case KeyUse::Confirm:
        emit confirmed();
        break;
    case KeyUse::Edit:
        carry(meaning);
        break;
    case KeyUse::Ignore:
        break;
    }
    key->accept();
    return true;
}

// Keys while the list is open: arrows pick as they go, typing edits the field, and the keys that
// close the list take the highlighted entry unless the arrows already have. Paging stays with
// the list.
bool PortSelector::filterListEvent(QEvent* event)
{
    // A press outside can close the list without hidePopup(), and the arrow must then be redrawn
    // too. This stands before the visibility test, which a list being hidden no longer passes.
    if (event->type() == QEvent::Hide) {
        update();
        return false;
    }
    if (!list_->isVisible())
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!closesList(*key) && key->key() != Qt::Key_Escape)
            return false;
        // Accepting the override makes Qt deliver the key as a KeyPress instead of firing a
        // shortcut bound to it.
        key->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
        hidePopup();
        return true;
    }
    if (closesList(*key)) {
        // Say current_ is 2. If the pointer has highlighted row 5, Return picks 5. If arrow steps
        // have already made current_ 5, the rows are equal and no second pick follows.
        const QModelIndex highlighted = list_->currentIndex();
        hidePopup();
        if (highlighted.isValid() && highlighted.row() != current_)
            apply(SelectorAction::pick(highlighted.row()));
        return true;
    }
    const KeyMeaning meaning = meaningOf(*key);
    if (meaning.use != KeyUse::Edit)
        return false;
    carry(meaning);
    return true;
}

// A click on an entry picks it. The release of the click that opened the list is not a pick,
// unless the user held the button a while, as when dragging down to an entry.
bool PortSelector::filterListMouse(QEvent* event)
{
    if (!list_->isVisible())
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        pressedInList_ = true;
        return false;
    case QEvent::MouseMove: {
        const QModelIndex under =
            list_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (under.isValid())
            list_->setCurrentIndex(under);
        return false;
    }
    case QEvent::MouseButtonRelease:
        break;
    default:
        return false;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return true;
    const QModelIndex index = list_->indexAt(mouse->position().toPoint());
    // With a double-click interval of 400 ms, a release 120 ms after opening and with no press in
    // the list is dropped, while one after 600 ms picks. A press inside the list makes its release
    // count at once.
    const bool deliberate =
        pressedInList_ || popupClock_.elapsed() >= QApplication::doubleClickInterval();
    if (index.isValid() && deliberate) {
        // Closing first means that slots on changed() run with the list already hidden.
        hidePopup();
        apply(SelectorAction::pick(index.row()));
    }
    return true;
}

void PortSelector::showPopup()
{
    if (count() == 0)
        return;
    refreshPortTips();
    pressedInList_ = false;
    popupClock_.start();

    list_->ensurePolished();
    const int frame = 2 * list_->frameWidth();
    const int rows = std::min(count(), VisibleRows);
    const int scrollBar =
        count() > VisibleRows ? list_->verticalScrollBar()->sizeHint().width() : 0;
    const int width = std::max(this->width(), list_->sizeHintForColumn(0) + frame + scrollBar);
    // With a frame width of 1 on each side, 5 entries give 5 * 13 + 2 = 67 pixels, and 12 entries
    // stop at 8 * 13 + 2 = 106.
    QRect popup(mapToGlobal(QPoint(0, height())), QSize(width, rows * RowHeight + frame));
    if (const QScreen* shownOn = screen()) {
        const QRect room = shownOn->availableGeometry();
        // Without room below, the list goes above: with the selector's top at y = 700, the popup's
        // last pixel row is 699. QRect::bottom() is inclusive, hence the - 1.
        if (popup.bottom() > room.bottom())
            popup.moveBottom(mapToGlobal(QPoint(0, 0)).y() - 1);
    }
    list_->setGeometry(popup);
    const QModelIndex current = model_->index(current_, 0);
    list_->setCurrentIndex(current);
    list_->scrollTo(current.isValid() ? current : model_->index(0, 0));
    list_->show();
    update();
}

void PortSelector::hidePopup()
{
    list_->hide();
    update();
}

void PortSelector::pickEntry(int index)
{
    if (index < 0 || index >= count())
        return;
    if (list_->isVisible())
        hidePopup();
    apply(SelectorAction::pick(index));
}

void PortSelector::refreshPortTips()
{
    if (!portLister_)
        return;
    // The ports are listed once per opening; the lambda replays that snapshot for each entry, so
    // the tips all describe the same moment.
    const std::vector<SerialPortEntry> ports = portLister_();
    const PortLister listed = [&ports] { return ports; };
    for (int i = 0; i < count(); ++i) {
        const ResolvedPort resolved = ResolvePortName(itemText(i).toLatin1(), listed);
        QString tip = resolved.reason;
        if (resolved.ok())
            tip = resolved.entry ? DescribePort(*resolved.entry) : resolved.device;
        model_->setData(model_->index(i, 0), tip, Qt::ToolTipRole);
    }
}

void PortSelector::initStyleOption(QStyleOptionComboBox& option) const
{
    option.initFrom(this);
    option.editable = true;
    option.frame = true;
    option.subControls = QStyle::SC_All;
    if (edit_->hasFocus())
        option.state |= QStyle::State_HasFocus;
    // The look of the arrow depends on whether the list is visible, so each opening or closing
    // needs an update().
    if (list_->isVisible()) {
        option.state |= QStyle::State_On;
        option.activeSubControls = QStyle::SC_ComboBoxArrow;
    }
}

void PortSelector::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
}

void PortSelector::resizeEvent(QResizeEvent*)
{
    QStyleOptionComboBox option;
    initStyleOption(option);
    edit_->setGeometry(
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this));
}

QSize PortSelector::sizeHint() const
{
    QStyleOptionComboBox option;
    initStyleOption(option);
    const QFontMetrics metrics = fontMetrics();
    // The width is that of a six-character name, not of the longest entry; the style adds the
    // frame and arrow.
    return style()->sizeFromContents(
        QStyle::CT_ComboBox, &option,
        {metrics.horizontalAdvance(QStringLiteral("COM9XX")), metrics.height()}, this);
}

void PortSelector::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    edit_->setFocus(Qt::MouseFocusReason);
    if (list_->isVisible())
        hidePopup();
    else
        showPopup();
    event->accept();
}

// Turning the wheel over the field must not switch ports behind the user's back.
void PortSelector::wheelEvent(QWheelEvent* event)
{
    // Accepting also keeps the event from reaching a parent that would scroll.
    event->accept();
}

} // namespace quenvor
