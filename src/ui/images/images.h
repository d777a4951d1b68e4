// The interface's images, rendered from their SVG sources at build time and
// compiled into the program.
#pragma once

#include <QPixmap>
#include <QString>

namespace images {

inline constexpr const char* kIcon = "icon.png";
inline constexpr const char* kUser = "user.png";

// The resource path of an image ("icon.png" -> ":/images/icon.png").
QString Path(const QString& name);
// The image; a null pixmap for an unknown name.
QPixmap Pixmap(const QString& name);

}  // namespace images
