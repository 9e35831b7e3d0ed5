#include "PortComboBox.h"

#include <QLineEdit>

namespace quenvor {

PortComboBox::PortComboBox(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(8);
    connect(this, &QComboBox::activated, this, &PortComboBox::OnChange);
    connect(lineEdit(), &QLineEdit::textEdited, this, &PortComboBox::OnChange);
}

} // namespace quenvor
