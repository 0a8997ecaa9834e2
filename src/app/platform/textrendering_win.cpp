#include "textrendering.h"

#include <QApplication>
#include <QFont>

// At 100 % Qt draws with GDI, which draws the Chinese of the fallback face at
// 11 pixels unhinted: a stroke falling between two rows of pixels comes out
// as two greys (darkest 105-140 of 255 on the buttons under Wine), so that
// buttons looked disabled. Vertical hinting (DirectWrite, as Qt takes above
// 100 %) puts the strokes on whole rows. Only buttons and boxes get it, whose
// texts are Chinese: under Wine DirectWrite loses the top row of the digits,
// so edit boxes, the list, the labels that show numbers and a box whose text
// has digits (boxes.cpp) keep GDI.
void chooseTextRendering(const QFont &windowFont)
{
    QFont hinted = windowFont;
    hinted.setHintingPreference(QFont::PreferVerticalHinting);
    // A box's labels and buttons take the box's font.
    for (const char *className : {"QPushButton", "QMessageBox"})
        QApplication::setFont(hinted, className);
}
