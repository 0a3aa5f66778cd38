#include "app/program.hpp"

#include <iostream>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "base/format.hpp"
#include "base/stop.hpp"

namespace korvane::app {

int run_program(int argc, char** argv) {
  try {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int a = 0; a < argc; ++a) args.emplace_back(argv[a]);
    return main_sequence(args);
  } catch (const Stop& stop) {
    // Whatever was written to the screen comes first, then the lines of the stop.
    std::cout.flush();
    std::ostream& os = stop.to_stderr ? std::cerr : std::cout;
    for (const auto& line : stop.lines) base::put_line(os, line);
    os.flush();
    return stop.status;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    base::put_line(std::cerr, "ERROR: Not enough memory (an allocation failed)");
    std::cerr.flush();
    return kPlatformFailure;
  } catch (const std::exception& e) {
    // Any other failure of the platform (a file system error, ...): its message.
    std::cout.flush();
    base::put_line(std::cerr, std::string("ERROR: ") + e.what());
    std::cerr.flush();
    return kPlatformFailure;
  }
}

}  // namespace korvane::app
