/*
 * Passes the arguments and console streams to RunConversion, whose result becomes the exit code.
 */
#include <cstdio>

#include "converter/converter.h"

int main(int argc, char** argv) {
    const int code = kvxconv::RunConversion(argc, argv, stdout, stderr);
    std::fflush(stdout);
    return code;
}
