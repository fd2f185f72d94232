// The converter's own steps: path splitting, output-format choice and the conversion flow.
#pragma once

#include <cstdint>
#include <cstdio>

#include "escgp/image.h"

extern "C" {

// Splits path into drive ("C:" when the second character is a colon), directory (up to and
// including the last '\' or '/'), file name and extension (from the last dot after the
// last separator, dot included). Each non-null output gets at most 255 characters and a
// terminator, so it needs room for 256.
void SplitPath(const char* path, char* drive, char* directory, char* fileName, char* extension);

// The IO procedure code for the destination's extension (matched without regard to case),
// or 0 when the name is null or its extension names no supported format.
FOURCC SelectOutputFormat(const char* destination);

}

namespace kvxconv {

// One run of the converter: argv as the program got it; console lines go to out, and after
// an error line one more line with its reason ("kvxconv: OUT.BMP: No space left on device")
// goes to err. Returns the process exit code (0, 1, 3, 4, 5 or 6). A lone "--help" or
// "--version" that names no existing file prints the help or the version to out instead
// (exit code 0); a file of that name is converted like any other.
int RunConversion(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace kvxconv
