// Entry point of Calvorin Kivoro: the arguments as UTF-8, then start-up.
#include "kivoro/app/shell/startup.hpp"
#include "kivoro/process/process.hpp"

int main(int argc, char** argv) { return kivoro::app::run_program(kivoro::process::program_arguments(argc, argv)); }
