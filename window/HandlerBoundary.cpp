#include "HandlerBoundary.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace quenvor {

QString DisplayNameFromExecutable(const QString& path)
{
    const QString base = QFileInfo(path).completeBaseName();
    if (base.isEmpty())
        return base;
    return base.left(1).toUpper() + base.mid(1).toLower();
}

void ShowException(const QString& message)
{
    QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                          message);
}

} // namespace quenvor
