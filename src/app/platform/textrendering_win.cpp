#include "textrendering.h"

#include <QFont>

// Above 100 % Qt draws small text with DirectWrite, hinted vertically only;
// at 100 % it would take GDI, which draws the Chinese of the fallback face at
// 11 pixels unhinted: a stroke falling between two rows of pixels comes out
// as two greys (darkest 105-140 of 255 on the buttons under Wine, where the
// labels' strokes happened to fall on whole rows), so that buttons looked
// disabled. Vertical hinting puts the strokes on whole rows at every scale.
void chooseTextRendering(QFont &font)
{
    font.setHintingPreference(QFont::PreferVerticalHinting);
}
