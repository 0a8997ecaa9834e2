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
    const int right = wholeFrom(left + designed.width(), ratio);
    const int bottom = wholeFrom(top + designed.height(), ratio);
    return QRect(QPoint(left, top) - origin, QSize(right - left, bottom - top));
}
