// Qt without OpenGL: the engine's view, if any, draws without it, and the
// window needs nothing in advance.
#include "tracking_engine.h"

namespace tracking {

void surface::prepare(QWidget *) {}

void surface::prepareEngine() {}

} // namespace tracking
