/*
 * Prints the plan as lines of text, with payload ranges in hexadecimal and names and paths passed
 * through shown. Nothing is kept between calls, so the caller alone decides the order of the lines
 * and must not ask for one twice. Layout and totals go out as reports; files that found no block
 * position go out as warnings, after a count of which of them the run stores.
 */
#include "write/plan_report.h"

#include "cli/report.h"

#include <string>

namespace conf {

namespace {

using ull = unsigned long long;

void report_conf(const plan& p, const conf_slot& c) {
    cli::report("no=%d (%s)\n\n", c.no.slot(), shown(c.name).c_str());
    cli::report("  %s\n\n", shown(c.bootargs).c_str());
    for (const slot_image& image : c.images) {
        const planned_payload& pp = p.of(*image.payload);
        // The type's value is itself the character code printed.
        cli::report("  %c %08llx-%08llx %s\n", static_cast<char>(image.type),
                    static_cast<ull>(pp.offset), static_cast<ull>(pp.end()),
                    shown(pp.source->path).c_str());
    }
    cli::report("\n");
}

void report_files(const model& m, const plan& p, bootfs::position_no no,
                  const bootfs::position_plan& position) {
    // Named by its slot, though it says block.
    cli::report("file list block %d\n\n", no.slot());
    // The index j counts within this position; first_file shifts it into the model's whole list of
    // files.
    for (std::size_t j = 0; j < position.n_files; ++j) {
        const listed_file& f = m.files[position.first_file + j];
        const planned_payload& pp = p.of(*f.payload);
        cli::report("  %08llx-%08llx %s %s\n", static_cast<ull>(pp.offset),
                    static_cast<ull>(pp.end()), shown(f.name).c_str(),
                    shown(pp.source->path).c_str());
    }
    cli::report("\n");
}

} // namespace

// Content of another kind prints nothing.
void report_header(const planned_payload& p) {
    if (p.header.kind == bootfs::content_kind::uimage)
        cli::report("WARNING: Detected uImage header magic, skipping header (%s)\n",
                    shown(p.source->path).c_str());
    else if (p.header.kind == bootfs::content_kind::arm64_image)
        cli::report("Kernel Image detected: text_offset=0x%08llx\n",
                    static_cast<ull>(p.header.text_offset));
}

// The size is rounded down, so 1535 bytes show as 1 KiB and 1023 as 0. The suffix follows the
// bracket directly and must bring its own leading blank.
void report_payload(const planned_payload& p, const std::string& suffix) {
    cli::report("    %08llx-%08llx: %s (size %llu KiB)%s\n", static_cast<ull>(p.offset),
                static_cast<ull>(p.end()), shown(p.source->path).c_str(),
                static_cast<ull>(p.length / 1024), suffix.c_str());
}

void warn_unlisted(const model& m, const bootfs::positions_plan& positions, bool update) {
    if (positions.unlisted == 0) return;
    // The files that found no position are the last ones, in byte order of their names. An
    // update stores only what an entry names: such a file only where an image is that file.
    auto stored = [&](const listed_file& f) {
        if (!update) return true;
        // Payloads are compared, not names, and images of an unused slot do not count, since no
        // entry is written for them.
        for (const conf_slot& c : m.confs)
            for (const slot_image& image : c.images)
                if (c.used && image.payload == f.payload) return true;
        return false;
    };
    // With 10 files and 3 unlisted, first is 7 and the loops below cover files 7, 8 and 9. The
    // count of unlisted files must come from this same model, or the subtraction would wrap.
    const std::size_t first = m.files.size() - positions.unlisted;
    std::size_t not_stored = 0;
    for (std::size_t i = first; i < m.files.size(); ++i)
        not_stored += stored(m.files[i]) ? 0u : 1u;
    // If an update has 3 unlisted files of 10 and one of them is also an image, not_stored is 2:
    // this line says 2 of 10 and the next warning 1 of 10. A full write leaves not_stored at 0, so
    // only the second appears.
    if (not_stored != 0)
        cli::warn("WARNING: %zu of %zu extra files are not listed, and --update does not store "
                  "them\n",
                  not_stored, m.files.size());
    if (not_stored != positions.unlisted)
        cli::warn("WARNING: %zu of %zu extra files are stored but not listed: no block position "
                  "is free\n",
                  positions.unlisted - not_stored, m.files.size());
    // After the totals, one line for each file, decided by the same test as the counts so that the
    // two agree.
    for (std::size_t i = first; i < m.files.size(); ++i) {
        const std::string name = shown(m.files[i].name);
        if (stored(m.files[i]))
            cli::warn("WARNING: files/%s is stored but not listed\n", name.c_str());
        else
            cli::warn("WARNING: files/%s is not listed, and --update does not store it\n",
                      name.c_str());
    }
}

// Goes by position number, not by kind, so file lists appear between configurations where their
// positions lie. Empty positions print nothing.
void report_positions(const model& m, const plan& p, bool with_unlisted, bool update) {
    for (bootfs::position_no no : bootfs::all_positions()) {
        const bootfs::position_plan& position = p.positions.positions[no.index()];
        if (position.use == bootfs::position_use::configuration)
            report_conf(p, m.confs[no.index()]);
        else if (position.use == bootfs::position_use::file_list)
            report_files(m, p, no, position);
    }
    if (with_unlisted) warn_unlisted(m, p.positions, update);
}

// The end is a multiple of 512, so it may fall on half a KiB: 1536 gives (1536 + 1023) / 1024 = 2,
// and 2048 gives 2 as well.
void report_total(const plan& p) {
    // Rounded up: a partition of that many KiB always holds the data space.
    cli::report("Total filesystem size %llu KiB\n\n", static_cast<ull>((p.end + 1023) / 1024));
}

} // namespace conf
