// Usage: kelvo-compact-card IMAGE... DIR
// Writes the compact form of each partition image into DIR, named as the image.

#include "compact_card.h"
#include "sandbox.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kelvo-compact-card IMAGE... DIR\n");
        return 2;
    }
    const fuzz::fs::path dir = argv[argc - 1];
    for (int i = 1; i < argc - 1; ++i) {
        const fuzz::fs::path image = argv[i];
        fuzz::write_file(dir / image.filename(), fuzz::compact_card(fuzz::read_file(image)));
    }
    return 0;
}
