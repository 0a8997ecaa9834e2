#include "window/wholepixels.h"

#include <QWidget>

#include <cmath>

namespace {

// The first position from `at` on that falls on a whole pixel at `ratio`.
int wholeFrom(int at, qreal ratio)
{
    for (int candidate = at; candidate < at + 8; ++candidate) {
        const qreal scaled = candidate * ratio;
        if (std::abs(scaled - std::round(scaled)) < 1e-6)
            return candidate;
    }
    return at; // a ratio with no whole pixel this near: left as designed
}

} // namespace

QRect wholePixelGeometry(const QWidget &parent, const QRect &designed, qreal ratio)
{
    const QPoint origin = parent.mapTo(parent.window(), QPoint(0, 0));
    const int left = wholeFrom(origin.x() + designed.x(), ratio);
    const int top = wholeFrom(origin.y() + designed.y(), ratio);
    // Each edge from where it was designed, not from the moved opposite one:
    // a bottom pushed down by the top's move as well as its own would close
    // the gap to a control placed 6 pixels below (顺丰 touched 其他 at 125 %).
    const int right = wholeFrom(origin.x() + designed.x() + designed.width(), ratio);
    const int bottom = wholeFrom(origin.y() + designed.y() + designed.height(), ratio);
    return QRect(QPoint(left, top) - origin, QSize(right - left, bottom - top));
}
