// kelvo-unconf: turns a boot partition back into a configuration directory.

#include "run.h"

int main(int ac, char** av) {
    return unconf::run(ac, av);
}
