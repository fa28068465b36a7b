#include "ui/ApplicationIcon.h"

#include <QDir>

#include "platform/DesktopEntry.h"

namespace kavro {

QIcon builtInApplicationIcon() {
    QIcon icon;
    // Every size drawn at build time (the resources hold one folder per size).
    const QDir sizes(QStringLiteral(":/kavro/icons"));
    for (const QString& size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        icon.addFile(sizes.filePath(size + "/" + platform::applicationIconName + ".png"));
    }
    return icon;
}

QIcon applicationIcon() {
    return QIcon::fromTheme(QString::fromLatin1(platform::applicationIconName), builtInApplicationIcon());
}

}  // namespace kavro
