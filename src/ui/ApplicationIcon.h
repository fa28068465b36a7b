// The icon of the application's windows: the icon theme's entry under the
// artwork's name (what the package installs, or a theme's own drawing of it),
// else the same artwork built into the program at the sizes the package
// installs. UI thread (needs the QApplication).
#pragma once

#include <QIcon>

namespace kavro {

QIcon applicationIcon();
// The built-in copy alone.
QIcon builtInApplicationIcon();

}  // namespace kavro
