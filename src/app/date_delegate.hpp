// The in-place date editor of the "Start Date" and "End Date" cells: a date
// edit whose calendar opens at once. A day picked in the calendar (click or
// Enter) ends the edit and is stored unless it would put the start after the
// end; Esc, in the edit or in the open calendar, keeps the old date and gives
// the focus back to the tree.
#pragma once

#include <QDateEdit>
#include <QStyledItemDelegate>

#include "app/qt_date_format.hpp"

namespace vantorial::app {

class DateCellEditor : public QDateEdit {
    Q_OBJECT
public:
    explicit DateCellEditor(QWidget* parent);
    //! Drops the calendar down, as a click on the edit's arrow does.
    void openCalendar();
    bool calendarOpen() const;
    //! True once the edit's day went to the model; later commits (focus loss) do nothing.
    bool stored() const { return stored_; }
    void setStored() { stored_ = true; }

signals:
    //! The user picked a day in the calendar.
    void picked();
    //! Esc was pressed in the open calendar.
    void cancelled();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool opened_ = false;
    bool stored_ = false;
};

class DateEditDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    DateEditDelegate(const QtDateFormat& dates, QObject* parent);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

private:
    const QtDateFormat& dates_;
};

}  // namespace vantorial::app
