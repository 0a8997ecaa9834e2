#pragma once

class QFont;

// How the window's text is drawn, set on its font (textrendering_win.cpp,
// textrendering_posix.cpp).
void chooseTextRendering(QFont &font);
