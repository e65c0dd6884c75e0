// The tevla program's entry point.
#include <cstdio>

int main() {
  std::fputs("Error: tevla is not built yet\n", stderr);
  return 1;
}
