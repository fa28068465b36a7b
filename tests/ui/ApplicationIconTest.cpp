// The windows' icon: the package's artwork built in at every size the package
// installs, and an icon theme's entry of that name preferred over it.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <algorithm>
#include <filesystem>

#include "QtTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "ui/ApplicationIcon.h"

namespace kavro::test {
namespace {

bool showsColour(const QImage& image, QColor colour, int tolerance) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > 240 && std::abs(pixel.red() - colour.red()) <= tolerance &&
                std::abs(pixel.green() - colour.green()) <= tolerance &&
                std::abs(pixel.blue() - colour.blue()) <= tolerance)
                return true;
        }
    }
    return false;
}

TEST(ApplicationIconTest, AThemesIconWinsOverTheBuiltInArtwork) {
    KAVRO_REQUIRE_QT();
    const QIcon builtIn = builtInApplicationIcon();
    std::vector<int> sizes;
    for (const QSize& size : builtIn.availableSizes()) sizes.push_back(size.width());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64, 128, 256}));
    const QImage artwork = builtIn.pixmap(48).toImage();
    EXPECT_TRUE(showsColour(artwork, QColor(0x68, 0xee, 0xa5), 24));  // the arrows
    EXPECT_TRUE(showsColour(artwork, QColor(0xee, 0xf4, 0xfc), 24));  // the frame

    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    TemporaryDirectory themes;
    themes.write("empty/index.theme",
                 "[Icon Theme]\nName=empty\nDirectories=48x48/apps\n\n"
                 "[48x48/apps]\nSize=48\nType=Fixed\n");
    themes.write("drawn/index.theme",
                 "[Icon Theme]\nName=drawn\nDirectories=48x48/apps\n\n"
                 "[48x48/apps]\nSize=48\nType=Fixed\n");
    std::filesystem::create_directories(themes.file("drawn/48x48/apps"));
    QImage magenta(48, 48, QImage::Format_ARGB32);
    magenta.fill(QColor(255, 0, 255));
    ASSERT_TRUE(magenta.save(QString::fromStdString(themes.file("drawn/48x48/apps/kavro.png"))));
    QIcon::setThemeSearchPaths({QString::fromStdString(themes.path())});

    QIcon::setThemeName("empty");
    EXPECT_EQ(applicationIcon().pixmap(48).toImage(), artwork);
    QIcon::setThemeName("drawn");
    EXPECT_EQ(applicationIcon().pixmap(48).toImage().pixelColor(24, 24), QColor(255, 0, 255));

    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);
}

}  // namespace
}  // namespace kavro::test
