/*
 * Hands the command line to predict_program and returns its exit code.
 */
#include "predict_tool.h"

int main(int argc, char** argv) { return corvafit::predict_program(argc, argv); }
