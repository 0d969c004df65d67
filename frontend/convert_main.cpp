/*
 * Passes the command line straight to convert_program and returns its exit code.
 */
#include "convert.h"

int main(int argc, char** argv) { return corvafit::convert_program(argc, argv); }
