// kelvo-conf: compiles a configuration directory into a complete boot partition.

#include "run.h"

int main(int ac, char** av) {
    return conf::run(ac, av);
}
