#include "boxes.h"

#include <QFont>
#include <QFontMetrics>
#include <QWidget>

#include <windows.h>

#include <algorithm>
#include <cmath>

namespace {

// The caption's width as GDI measures it in the caption font, in device
// pixels; 0 when it cannot be measured.
int gdiTextWidth(const LOGFONTW &captionFont, const QString &caption)
{
    int width = 0;
    if (HDC dc = ::GetDC(nullptr)) {
        if (HFONT font = ::CreateFontIndirectW(&captionFont)) {
            const HGDIOBJ old = ::SelectObject(dc, font);
            SIZE size{};
            if (::GetTextExtentPoint32W(dc, reinterpret_cast<const wchar_t *>(caption.utf16()), int(caption.size()), &size))
                width = size.cx;
            ::SelectObject(dc, old);
            ::DeleteObject(font);
        }
        ::ReleaseDC(nullptr, dc);
    }
    return width;
}

// The same caption measured by Qt in the caption font's face, size and
// weight, in device pixels. GDI measures a character its font lacks (the
// Chinese of "Oronel提醒您：" in a Latin caption font, as under Wine) at that
// font's own narrow width, while the caption is drawn with a wider fallback
// face; Qt measures each character in the face that draws it.
int qtTextWidth(const LOGFONTW &captionFont, const QString &caption)
{
    const int pixels = std::abs(int(captionFont.lfHeight));
    if (pixels == 0)
        return 0;
    QFont font(QString::fromWCharArray(captionFont.lfFaceName));
    font.setPixelSize(pixels);
    font.setWeight(QFont::Weight(std::clamp(int(captionFont.lfWeight), 100, 900)));
    font.setItalic(captionFont.lfItalic != 0);
    return int(std::ceil(QFontMetricsF(font).horizontalAdvance(caption)));
}

} // namespace

// Windows draws the caption in its caption font with the window icon before
// it and the close button after it; all three are measured in the system's
// own metrics (device pixels at the system's density) and taken to the
// window's pixels. The caption is measured both by GDI and by Qt, and the
// wider width is taken.
int captionBarWidth(const QWidget &window, const QString &caption)
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    int text = 0;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        text = std::max(gdiTextWidth(metrics.lfCaptionFont, caption), qtTextWidth(metrics.lfCaptionFont, caption));
    const int frame = ::GetSystemMetrics(SM_CXFIXEDFRAME) + ::GetSystemMetrics(SM_CXPADDEDBORDER);
    // Windows 10 draws the close button wider than SM_CXSIZE says: room for two.
    const int beside = 2 * frame + ::GetSystemMetrics(SM_CXSMICON) + 2 * ::GetSystemMetrics(SM_CXSIZE)
        + 4 * ::GetSystemMetrics(SM_CXEDGE);
    return int(std::ceil((text + beside) / window.devicePixelRatioF()));
}
