#include "ui/images/images.h"

namespace images {

QString Path(const QString& name) { return QStringLiteral(":/images/") + name; }

QPixmap Pixmap(const QString& name) { return QPixmap(Path(name)); }

}  // namespace images
