/*
 * Hands the process arguments to run_prep and returns its exit status.
 */
#include "prep/run.hpp"

int main(int argc, char** argv) { return korvane::prep::run_prep(argc, argv); }
