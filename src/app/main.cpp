#include "app/ConsoleApplication.h"

int main(int argc, char** argv)
{
    return ConsoleApplication::runMain(argc, argv);
}
