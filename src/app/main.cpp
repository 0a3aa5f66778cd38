#include "app/program.hpp"

int main(int argc, char** argv) { return korvane::app::run_program(argc, argv); }
