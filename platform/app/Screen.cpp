/*
 * Reads screen sizes from Qt's list of screens, falling back to the primary screen and then to an
 * empty rectangle. A test size above zero replaces the real size of screen 0 only.
 */
#include "platform/app/Screen.h"

#include <QGuiApplication>
#include <QScreen>

namespace platform {
namespace {
int64_t g_testWidth = 0;
int64_t g_testHeight = 0;

QRect Geometry(int64_t index)
{
    const auto screens = QGuiApplication::screens();
    // A negative or too-large index gets the primary screen's geometry.
    if (index >= 0 && index < screens.size())
        return screens.at(static_cast<qsizetype>(index))->geometry();
    if (auto* primary = QGuiApplication::primaryScreen())
        return primary->geometry();
    return {};
}
} // namespace

int64_t Screen::Width() const
{
    // Each dimension is checked on its own: a test width of 800 with a test height of 0 reports
    // 800 and the real height.
    if (index_ == 0 && g_testWidth > 0)
        return g_testWidth;
    return Geometry(index_).width();
}

int64_t Screen::Height() const
{
    if (index_ == 0 && g_testHeight > 0)
        return g_testHeight;
    return Geometry(index_).height();
}

void Screen::SetMainScreenSizeForTesting(int64_t width, int64_t height)
{
    g_testWidth = width;
    g_testHeight = height;
}

} // namespace platform
