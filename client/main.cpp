// The tevla program's entry point.
#include "client/app.h"

int main(int argc, char** argv) { return tevla::run_program(argc, argv); }
