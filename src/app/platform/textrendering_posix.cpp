#include "textrendering.h"

// Text is drawn as the desktop's font settings say.
void chooseTextRendering(const QFont &)
{
}
