#include "boxes.h"

#include <QWidget>

#include <windows.h>

#include <cmath>

// Windows draws the caption in its caption font with the window icon before
// it and the close button after it; all three are measured in the system's
// own metrics (device pixels at the system's density) and taken to the
// window's pixels.
int captionBarWidth(const QWidget &window, const QString &caption)
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    int text = 0;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        if (HDC dc = ::GetDC(nullptr)) {
            if (HFONT font = ::CreateFontIndirectW(&metrics.lfCaptionFont)) {
                const HGDIOBJ old = ::SelectObject(dc, font);
                SIZE size{};
                if (::GetTextExtentPoint32W(dc, reinterpret_cast<const wchar_t *>(caption.utf16()), int(caption.size()), &size))
                    text = size.cx;
                ::SelectObject(dc, old);
                ::DeleteObject(font);
            }
            ::ReleaseDC(nullptr, dc);
        }
    }
    const int frame = ::GetSystemMetrics(SM_CXFIXEDFRAME) + ::GetSystemMetrics(SM_CXPADDEDBORDER);
    // Windows 10 draws the close button wider than SM_CXSIZE says: room for two.
    const int beside = 2 * frame + ::GetSystemMetrics(SM_CXSMICON) + 2 * ::GetSystemMetrics(SM_CXSIZE)
        + 4 * ::GetSystemMetrics(SM_CXEDGE);
    return int(std::ceil((text + beside) / window.devicePixelRatioF()));
}
