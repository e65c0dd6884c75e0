// The tevla program's entry point.
#include "client/app.h"
#include "common/io/standard_descriptors.h"

int main(int argc, char** argv) {
  tevla::io::reserve_standard_descriptors();
  tevla::io::ignore_broken_pipes();
  return tevla::run_program(argc, argv);
}
