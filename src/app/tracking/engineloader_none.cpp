// A build without Qt WebEngine (the Windows build, where the engine cannot be
// built with MinGW): the tracking tab always offers the page in the user's
// browser.
#include "engineloader.h"

#include "tracking.h"

namespace tracking {

bool engine::moduleFound()
{
    return false;
}

QWidget *engine::createView(QWidget *, QString *error, OutcomeHandler, void *)
{
    *error = QStringLiteral("This build has no web engine");
    return nullptr;
}

void engine::navigate(QWidget *, const QUrl &) {}

void testing::setModulePath(const QString &) {}

void testing::setViewHook(std::function<void(QWidget *)>) {}

} // namespace tracking
