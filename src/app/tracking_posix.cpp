/*
 * Tells root by the real or the effective user id.
 */
#include "tracking_engine.h"

#include <unistd.h>

namespace tracking {

bool runningAsRoot()
{
    return getuid() == 0 || geteuid() == 0;
}

} // namespace tracking
