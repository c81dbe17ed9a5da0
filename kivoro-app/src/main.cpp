// Entry point of Calvorin Kivoro.
#include <string>
#include <vector>

#include "kivoro/app/shell/startup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kivoro::app::run_program(args);
}
