#include "convert/convert.h"
#include "common/program_failure.h"

int main(int argc, char** argv) {
  return corvafit::run_program([&] { return corvafit::convert_program(argc, argv); });
}
