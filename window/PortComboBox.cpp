#include "PortComboBox.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>

namespace quenvor {

namespace {

// What a plain field would insert, as Qt's own line edit decides it.
bool IsTyping(const QString& text, Qt::KeyboardModifiers modifiers)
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
std::vector<SelectorAction> Typed(const QString& text)
{
    std::vector<SelectorAction> actions;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype width = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        actions.push_back(SelectorAction::Type(text.mid(i, width)));
        i += width - 1;
    }
    return actions;
}

bool ClosesList(const QKeyEvent& key)
{
    switch (key.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F4:
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        return key.modifiers() & Qt::AltModifier;
    default:
        return false;
    }
}

} // namespace

PortComboBox::PortComboBox(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(8);
    // Completion is the rules' business, and so is what Return or leaving the field means.
    setCompleter(nullptr);
    QLineEdit* edit = lineEdit();
    disconnect(edit, &QLineEdit::returnPressed, this, nullptr);
    disconnect(edit, &QLineEdit::editingFinished, this, nullptr);
    edit->installEventFilter(this);
    // What the line edit still edits by itself (undo, its context menu, a drop, an input
    // method) is reported as such an edit.
    connect(edit, &QLineEdit::textEdited, this,
            [this](const QString& text) { Apply(SelectorAction::Edited(text)); });
    view()->installEventFilter(this);
    view()->viewport()->installEventFilter(this);
}

void PortComboBox::SetPortLister(PortLister lister)
{
    portLister_ = std::move(lister);
}

SelectorState PortComboBox::State() const
{
    const QLineEdit* edit = lineEdit();
    SelectorState state;
    state.text = edit->text();
    state.caret = edit->cursorPosition();
    state.selectionStart = edit->hasSelectedText() ? edit->selectionStart() : state.caret;
    state.selectionLength = edit->selectedText().size();
    state.currentEntry = currentIndex();
    return state;
}

void PortComboBox::Apply(const SelectorAction& action)
{
    QStringList entries;
    for (int i = 0; i < count(); ++i)
        entries.push_back(itemText(i));
    const SelectorOutcome outcome = SelectorRules(std::move(entries)).Apply(State(), action);
    Show(outcome.state);
    if (outcome.raisesChange)
        emit OnChange();
}

void PortComboBox::Carry(const KeyMeaning& meaning)
{
    if (meaning.copySelection)
        QGuiApplication::clipboard()->setText(lineEdit()->selectedText());
    for (const SelectorAction& action : meaning.actions)
        Apply(action);
}

void PortComboBox::Show(const SelectorState& state)
{
    // QComboBox writes the entry's text into the field when the entry changes, so the entry
    // goes first and the text after it.
    if (currentIndex() != state.currentEntry)
        setCurrentIndex(state.currentEntry);
    QLineEdit* edit = lineEdit();
    if (edit->text() != state.text)
        edit->setText(state.text);
    const int start = int(state.selectionStart);
    const int length = int(state.selectionLength);
    if (length > 0 && state.caret == state.selectionStart)
        edit->setSelection(start + length, -length);
    else if (length > 0)
        edit->setSelection(start, length);
    else
        edit->setCursorPosition(int(state.caret));
    if (view()->isVisible())
        view()->setCurrentIndex(
            model()->index(state.currentEntry, modelColumn(), rootModelIndex()));
}

PortComboBox::KeyMeaning PortComboBox::MeaningOf(const QKeyEvent& key) const
{
    if (key.matches(QKeySequence::Paste))
        return {KeyUse::Edit, {SelectorAction::Paste(QGuiApplication::clipboard()->text())}};
    if (key.matches(QKeySequence::Cut)) {
        if (!lineEdit()->hasSelectedText())
            return {KeyUse::Ignore, {}};
        return {KeyUse::Edit, {SelectorAction::Delete()}, true};
    }
    switch (key.key()) {
    case Qt::Key_Backspace:
        return {KeyUse::Edit, {SelectorAction::Backspace()}};
    case Qt::Key_Delete:
        return {KeyUse::Edit, {SelectorAction::Delete()}};
    case Qt::Key_Up:
    case Qt::Key_Down:
        // Alt with an arrow opens or closes the list.
        if (key.modifiers() & Qt::AltModifier)
            return {};
        return {KeyUse::Edit,
                {key.key() == Qt::Key_Up ? SelectorAction::StepUp() : SelectorAction::StepDown()}};
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return {KeyUse::Ignore, {}};
    default:
        break;
    }
    if (IsTyping(key.text(), key.modifiers()))
        return {KeyUse::Edit, Typed(key.text())};
    // Caret movement, selection, copying, focus, the list's own keys, and the line edit's other
    // edits, which come back through textEdited.
    return {};
}

bool PortComboBox::TakeCommittedText(const QInputMethodEvent& event)
{
    if (!event.preeditString().isEmpty() || event.replacementLength() != 0 ||
        !IsTyping(event.commitString(), Qt::NoModifier))
        return false;
    Carry({KeyUse::Edit, Typed(event.commitString())});
    return true;
}

void PortComboBox::keyPressEvent(QKeyEvent* event)
{
    const KeyMeaning meaning = MeaningOf(*event);
    if (meaning.use == KeyUse::PassOn) {
        QComboBox::keyPressEvent(event);
        return;
    }
    event->accept();
    Carry(meaning);
}

void PortComboBox::inputMethodEvent(QInputMethodEvent* event)
{
    if (TakeCommittedText(*event))
        event->accept();
    else
        QComboBox::inputMethodEvent(event);
}

// Turning the wheel over the field must not switch ports behind the user's back.
void PortComboBox::wheelEvent(QWheelEvent* event)
{
    event->ignore();
}

bool PortComboBox::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lineEdit()) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const KeyMeaning meaning = MeaningOf(*key);
            if (meaning.use == KeyUse::PassOn)
                return false;
            key->accept();
            Carry(meaning);
            return true;
        }
        if (event->type() == QEvent::InputMethod)
            return TakeCommittedText(*static_cast<QInputMethodEvent*>(event));
        return false;
    }
    if (watched == view()->viewport())
        return FilterListMouse(event);
    if (watched == view())
        return FilterListEvent(event);
    return QComboBox::eventFilter(watched, event);
}

// Keys while the list is open: arrows pick as they go, typing edits the field, and the keys that
// close the list take the highlighted entry unless the arrows already have. Escape and paging
// stay with the list.
bool PortComboBox::FilterListEvent(QEvent* event)
{
    if (!view()->isVisible())
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        // Qt's list container would pick by itself on the override; taking it here makes the key
        // come as a key press.
        auto* key = static_cast<QKeyEvent*>(event);
        if (!ClosesList(*key))
            return false;
        key->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (ClosesList(*key)) {
        const QModelIndex highlighted = view()->currentIndex();
        hidePopup();
        if (highlighted.isValid() && highlighted.row() != currentIndex())
            Apply(SelectorAction::Pick(highlighted.row()));
        return true;
    }
    const KeyMeaning meaning = MeaningOf(*key);
    if (meaning.use != KeyUse::Edit)
        return false;
    Carry(meaning);
    return true;
}

// A click on an entry picks it. The release of the click that opened the list is not a pick,
// unless the user held the button a while, as when dragging down to an entry.
bool PortComboBox::FilterListMouse(QEvent* event)
{
    if (!view()->isVisible())
        return false;
    if (event->type() == QEvent::MouseButtonPress) {
        pressedInList_ = true;
        return false;
    }
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return true;
    const QModelIndex index = view()->indexAt(mouse->position().toPoint());
    const bool deliberate =
        pressedInList_ || popupClock_.elapsed() >= QApplication::doubleClickInterval();
    if (index.isValid() && deliberate) {
        hidePopup();
        Apply(SelectorAction::Pick(index.row()));
    }
    return true;
}

void PortComboBox::showPopup()
{
    // Opening the list would drop the field's selection, which completion still needs; and
    // changing an entry's data makes QComboBox rewrite the field from the current entry.
    const SelectorState shown = State();
    RefreshPortTips();
    pressedInList_ = false;
    popupClock_.start();
    QComboBox::showPopup();
    Show(shown);
}

void PortComboBox::RefreshPortTips()
{
    if (!portLister_)
        return;
    const std::vector<SerialPortEntry> ports = portLister_();
    const PortLister listed = [&ports] { return ports; };
    for (int i = 0; i < count(); ++i) {
        const ResolvedPort resolved = ResolvePortName(itemText(i).toLatin1(), listed);
        QString tip = resolved.reason;
        if (resolved.ok())
            tip = resolved.entry ? DescribePort(*resolved.entry) : resolved.device;
        setItemData(i, tip, Qt::ToolTipRole);
    }
}

} // namespace quenvor
