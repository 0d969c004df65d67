#include "grid.h"

int main(int argc, char** argv) {
  corvafit::local_executor executor;
  return corvafit::run_grid(argc, argv, executor);
}
