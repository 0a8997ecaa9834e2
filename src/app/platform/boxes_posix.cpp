#include "boxes.h"

#include <QFont>
#include <QFontMetrics>
#include <QWidget>

#include <cmath>

// The window manager draws the title bar in a font and with buttons of its
// own, which no program can ask for. Room is left for what common managers
// draw: the caption in a bold face half again as large as the window's font,
// and three buttons and the margins, each about two lines of text wide.
int captionBarWidth(const QWidget &window, const QString &caption)
{
    QFont font = window.font();
    font.setBold(true);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 1.5);
    else
        font.setPixelSize(font.pixelSize() * 3 / 2);
    const QFontMetrics metrics(font);
    return metrics.horizontalAdvance(caption) + 4 * 2 * metrics.height();
}
