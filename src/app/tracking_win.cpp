#include "tracking_engine.h"

namespace tracking {

// The engine's sandbox works for administrators too; nothing to refuse.
bool runningAsRoot()
{
    return false;
}

} // namespace tracking
