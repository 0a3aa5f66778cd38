/*
 * Sets the default wait policy before run_program, whose result becomes the exit status.
 */
#include "app/program.hpp"
#include "app/wait_policy.hpp"

int main(int argc, char** argv) {
  korvane::app::use_default_wait_policy(argv);
  return korvane::app::run_program(argc, argv);
}
