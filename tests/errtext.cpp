/*
 * Prints the C library's message for the error number given as its one argument.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::fputs(std::strerror(std::atoi(argv[1])), stdout);
    return 0;
}
