/*
 * Passes the command line straight to scale_program and returns its exit code.
 */
#include "scale.h"

int main(int argc, char** argv) { return corvafit::scale_program(argc, argv); }
