#include "app/date_delegate.hpp"

#include <QApplication>
#include <QCalendarWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>

namespace vantorial::app {

DateCellEditor::DateCellEditor(QWidget* parent) : QDateEdit(parent) {
    setCalendarPopup(true);
    setFrame(false);
    QCalendarWidget* calendar = calendarWidget();
    calendar->setGridVisible(false);
    calendar->installEventFilter(this);
    for (QWidget* w : calendar->findChildren<QWidget*>()) w->installEventFilter(this);
    auto pick = [this](QDate date) {
        setDate(date);
        // Let the calendar close first; the edit then ends from the event loop.
        QTimer::singleShot(0, this, [this] { emit picked(); });
    };
    connect(calendar, &QCalendarWidget::clicked, this, pick);
    connect(calendar, &QCalendarWidget::activated, this, pick);
}

void DateCellEditor::showEvent(QShowEvent* event) {
    QDateEdit::showEvent(event);
    if (!opened_) {
        opened_ = true;
        QTimer::singleShot(0, this, &DateCellEditor::openCalendar);
    }
}

void DateCellEditor::openCalendar() {
    if (!isVisible() || calendarOpen()) return;
    // QDateEdit opens its calendar on a press of its arrow; there is no other way in.
    QStyleOptionComboBox opt;
    opt.initFrom(this);
    opt.editable = true;
    opt.frame = hasFrame();
    opt.subControls = QStyle::SC_All;
    const QPointF at = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, this).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(this, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(this, &release);
}

bool DateCellEditor::calendarOpen() const { return calendarWidget()->isVisible(); }

bool DateCellEditor::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        calendarWidget()->window()->hide();
        emit cancelled();
        return true;
    }
    return QDateEdit::eventFilter(watched, event);
}

DateEditDelegate::DateEditDelegate(const QtDateFormat& dates, QObject* parent)
    : QStyledItemDelegate(parent), dates_(dates) {}

QWidget* DateEditDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    if (!(index.flags() & Qt::ItemIsEditable)) return nullptr;
    auto* editor = new DateCellEditor(parent);
    editor->setLocale(dates_.locale());
    editor->setDisplayFormat(dates_.pattern());
    auto* self = const_cast<DateEditDelegate*>(this);
    connect(editor, &DateCellEditor::picked, self, [self, editor] {
        emit self->commitData(editor);
        emit self->closeEditor(editor, QAbstractItemDelegate::NoHint);
    });
    connect(editor, &DateCellEditor::cancelled, self, [self, editor] {
        emit self->closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
    });
    return editor;
}

void DateEditDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    static_cast<DateCellEditor*>(editor)->setDate(index.data(Qt::EditRole).toDate());
}

void DateEditDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* e = static_cast<DateCellEditor*>(editor);
    // One edit stores (or is refused) once, however many ways it ends; an unchanged day
    // stores nothing.
    if (e->stored() || e->date() == index.data(Qt::EditRole).toDate()) return;
    e->setStored();
    model->setData(index, e->date(), Qt::EditRole);
}

void DateEditDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex&) const {
    editor->setGeometry(option.rect);
}

}  // namespace vantorial::app
