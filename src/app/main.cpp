#include "application.h"
#include "window/tform1.h"

int main(int argc, char **argv)
{
    Application app(argc, argv);
    return runMainWindow([] { return std::make_unique<TForm1>(); });
}
