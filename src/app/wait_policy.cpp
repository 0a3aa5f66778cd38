/*
 * Re-executes the process with a spin count in its environment unless a wait setting exists.
 */
#include "app/wait_policy.hpp"

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace korvane::app {

void use_default_wait_policy(char** argv) {
  // The restarted process finds GOMP_SPINCOUNT here and returns, which ends the exec cycle.
  for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"})
    if (std::getenv(name) != nullptr) return;
  if (::setenv("GOMP_SPINCOUNT", kDefaultSpinCount, 0) != 0) return;
  ::execv("/proc/self/exe", argv);
}

}  // namespace korvane::app
