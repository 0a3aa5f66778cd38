// Placeholder entry: the main sequence is being written.
#include <iostream>
int main() {
  std::cout << "Korvane Version 2.41\n";
  return 0;
}
