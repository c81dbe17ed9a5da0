// Entry point of Calvorin Kivoro: the heap set for model-sized arrays, the
// arguments as UTF-8, then start-up.
#include "kivoro/app/shell/startup.hpp"
#include "kivoro/os/heap.hpp"
#include "kivoro/process/process.hpp"

int main(int argc, char** argv) {
    kivoro::os::set_heap_for_large_arrays();
    return kivoro::app::run_program(kivoro::process::program_arguments(argc, argv));
}
