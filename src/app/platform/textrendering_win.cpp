#include "textrendering.h"

#include <QFont>

// Above 100 % Qt draws small text with DirectWrite, hinted vertically only;
// at 100 % it would take GDI, which draws the Chinese of a fallback face at
// 11 pixels in thin grey strokes (darkest grey 105-140 under Wine, beside
// black Latin digits), so that buttons looked disabled. Asking for the same
// hinting at every scale draws the text alike at all of them.
void chooseTextRendering(QFont &font)
{
    font.setHintingPreference(QFont::PreferVerticalHinting);
}
