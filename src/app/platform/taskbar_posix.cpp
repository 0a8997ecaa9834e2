#include "taskbar.h"

namespace taskbar {

// X11 and Wayland taskbars show the window's own title (_NET_WM_NAME); a
// window of no size, as on Windows, would get an entry of its own there.
void standFor(QWidget &)
{
}

} // namespace taskbar
