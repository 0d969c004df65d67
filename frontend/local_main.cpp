#include "local_tool.h"
#include "memory_policy.h"

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  return corvafit::local_program(argc, argv);
}
