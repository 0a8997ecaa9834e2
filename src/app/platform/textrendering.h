#pragma once

class QFont;

// How the text of push buttons and boxes is drawn, given the window's font
// once the application has it (textrendering_win.cpp, textrendering_posix.cpp).
void chooseTextRendering(const QFont &windowFont);
