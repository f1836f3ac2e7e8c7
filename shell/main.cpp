/*
 * Entry point: hands the arguments to AvvioProgramma and returns its result.
 */
#include "shell/Avvio.h"

int main(int argc, char** argv)
{
    return AvvioProgramma(argc, argv);
}
