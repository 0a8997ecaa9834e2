#include "cli.h"

#include <clocale>

int main(int argc, char **argv)
{
    // Arguments, messages and the numbers are in the user's character set.
    std::setlocale(LC_ALL, "");
    return cli::run(argc, argv);
}
