#include "application.h"
#include "export/export.h"
#include "window/tform1.h"

#include <QTimer>

int main(int argc, char **argv)
{
    Application app(argc, argv);
    // An export cut short by a kill or a crash gets its old file back first
    // thing, once the window is on screen to say so.
    QTimer::singleShot(0, [] { guarded([] { exporting::recoverInterruptedExports(); }); });
    return runMainWindow([] { return std::make_unique<TForm1>(); });
}
