// The tracking tab compiled out: stands in for src/app/tracking.cpp in the
// Widgets-only build of the window that startup_bench compares against.
#include "tracking.h"

namespace tracking {

QByteArray address()
{
    return {};
}

QUrl url()
{
    return {};
}

QWebEngineView *createBrowser(QWidget *)
{
    return nullptr;
}

void navigate(QWebEngineView *, const QUrl &) {}

} // namespace tracking
