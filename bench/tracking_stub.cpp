// The tracking tab compiled out: stands in for src/app/tracking/ in the
// Widgets-only build of the window that startup_bench compares against.
#include "tracking/tracking.h"

namespace tracking {

QByteArray address()
{
    return {};
}

QUrl url()
{
    return {};
}

Browser::~Browser() = default;

void Browser::navigate(QWidget *, const QUrl &) {}

} // namespace tracking
