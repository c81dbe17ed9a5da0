// Entry point of Calvorin Kivoro.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::puts("Calvorin Kivoro");
    return 0;
}
