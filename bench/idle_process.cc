// The baseline of memory_bench: an idle C++ process built the way the
// programs are (the same compiler, flags and standard library), that
// writes one line and waits until its standard input closes.
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

int main() {
  std::string line = "idle";
  std::cout << line << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
