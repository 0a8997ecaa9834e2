#include "application.h"
#include "tform1.h"

int main(int argc, char **argv)
{
    Application app(argc, argv);
    return runMainWindow([] { return std::make_unique<TForm1>(); });
}
