// korvane_simulate: simulate korvane input data under its allele-frequency model
// (simulate.hpp describes the model and where each part is drawn).

#include <iostream>

#include "base/stop.hpp"
#include "simulate.hpp"

int main(int argc, char** argv) {
  using namespace korvane::sim;
  try {
    Options o;
    if (!parse_options(argc, argv, o)) {
      std::cout << kHelp;
      return 0;
    }
    Given given = load_given(o);
    check_options(o);
    simulate(o, given);
  } catch (const korvane::Stop& s) {
    std::ostream& os = s.to_stderr ? std::cerr : std::cout;
    for (const auto& line : s.lines) os << line << '\n';
    return s.status;
  }
  return 0;
}
