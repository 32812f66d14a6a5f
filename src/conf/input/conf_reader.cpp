#include "bootfs/image_types.h"
#include "bootfs/layout.h"
#include "cli/report.h"
#include "input/model.h"
#include "os/storage_facts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace conf {

namespace {

// A piece ends after a line feed, after 4095 characters or at the end of the file.
constexpr int line_buffer_size = 4096;
constexpr long min_slot = 0;
constexpr long max_slot = n_slots - 1;
constexpr std::size_t name_room = sizeof(bootfs::bootfs_conf::name) - 1;
constexpr std::size_t boot_args_room = sizeof(bootfs::bootfs_conf::boot_args) - 1;
static_assert(name_room == 95 && boot_args_room == 1847, "the warnings name these widths");

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The reader's state: the configuration file, the template every slot starts from, and the
// slot being read.
struct conf_reader {
    model& m;
    const std::string& conf_dir;
    conf_slot conf_tpl;
    conf_slot conf;
    int line_no = 0;
    bool conf_started = false;
    bool crlf_told = false;

    cli::result<> read_line(char* line);
    cli::result<> set_device_id(std::string_view value);
    cli::result<> begin_slot(const char* value);
    cli::result<> add_image(const bootfs::image_type& row, std::string_view value);
};

cli::result<> complete_conf(model& m, const conf_slot& c) {
    const conf_slot& taken = m.confs[c.no.index()];
    if (taken.used)
        return cli::failure("ERROR: %s: Configuration slot no=%d is already taken by '%s'\n",
                            shown(c.path).c_str(), c.no.slot(), shown(taken.path).c_str());
    if (c.name.empty())
        return cli::failure("ERROR: %s: Configuration slot no=%d is missing a name\n",
                            shown(c.path).c_str(), c.no.slot());
    for (const bootfs::image_type& row : bootfs::image_types) {
        if (row.optional) continue;
        bool present = false;
        for (const slot_image& image : c.images)
            present = present || image.type == static_cast<std::uint32_t>(row.type);
        if (!present)
            return cli::failure("ERROR: %s: Configuration slot no=%d is missing '%s' image\n",
                                shown(c.path).c_str(), c.no.slot(),
                                std::string(row.conf_var).c_str());
    }
    conf_slot& slot = m.confs[c.no.index()];
    slot = c;
    slot.used = true;
    return {};
}

cli::result<> conf_reader::set_device_id(std::string_view value) {
    const std::string path_shown = shown(conf_tpl.path);
    const char* path = path_shown.c_str();
    if (m.device_id)
        return cli::failure("ERROR: %s[%d]: multiple device_id are not allowed\n", path, line_no);
    if (value.size() > device_id_max)
        return cli::failure("ERROR: %s[%d]: device_id is too long (max 31 chars)\n", path, line_no);
    m.device_id = std::string(value);
    return {};
}

cli::result<> conf_reader::begin_slot(const char* value) {
    if (conf_started)
        if (auto done = complete_conf(m, conf); !done) return done;
    conf = conf_tpl;
    // strtol saturates at the range of a long; the range test sees that value.
    char* end = nullptr;
    long number = std::strtol(value, &end, 10);
    if (number < min_slot || number > max_slot)
        return cli::failure("ERROR: %s[%d]: no out of range (is %ld, must be 0-31)\n",
                            shown(conf_tpl.path).c_str(), line_no, number);
    // Only the leading digits count, as they always have: "first" opens slot 0 and "4.5" slot
    // 4, which is said. A carriage return has a warning of its own.
    if (end == value || (*end != '\0' && std::strcmp(end, "\r") != 0))
        cli::warn("WARNING: %s[%d]: no '%s' is not a slot number; read as no=%ld\n",
                  shown(conf_tpl.path).c_str(), line_no, shown(value).c_str(), number);
    conf.no = *bootfs::position_no::of_slot(static_cast<int>(number));
    conf_started = true;
    return {};
}

cli::result<> conf_reader::add_image(const bootfs::image_type& row, std::string_view value) {
    std::string path =
        value.front() == '/' ? std::string(value) : conf_dir + "/" + std::string(value);
    const auto payload = add_source(m, path);
    if (!payload) return payload.error();
    auto type = static_cast<std::uint32_t>(row.type);
    for (const slot_image& image : conf.images)
        if (image.type == type)
            return cli::failure("ERROR: %s[%d]: Image '%s' is already set for no=%d\n",
                                shown(conf_tpl.path).c_str(), line_no,
                                std::string(row.conf_var).c_str(), conf.no.slot());
    conf.images.push_back(slot_image{type, *payload, path});
    return {};
}

cli::result<> conf_reader::read_line(char* line) {
    std::size_t len = std::strlen(line);
    while (len > 0 && (is_blank(line[len - 1]) || line[len - 1] == '\n'))
        line[--len] = '\0';
    ++line_no;

    // A carriage return is part of the value, as it always was; an editor's DOS line endings
    // would otherwise show only as a path that does not resolve.
    if (len > 0 && line[len - 1] == '\r' && !crlf_told) {
        crlf_told = true;
        cli::warn("WARNING: %s[%d]: the line ends in a carriage return (DOS line endings), which "
                  "its value keeps\n",
                  shown(conf_tpl.path).c_str(), line_no);
    }

    const char* start = line;
    while (is_blank(*start))
        ++start;
    if (*start == '#' || *start == '\0') return {};
    const char* equals = std::strchr(start, '=');
    if (!equals) {
        cli::warn("WARNING: %s[%d]: Skipping invalid line (%s)\n", shown(conf_tpl.path).c_str(),
                  line_no, shown(line).c_str());
        return {};
    }
    std::string_view key(start, static_cast<std::size_t>(equals - start));
    while (!key.empty() && is_blank(key.back()))
        key.remove_suffix(1);
    const char* value_start = equals + 1;
    while (is_blank(*value_start))
        ++value_start;
    std::string_view value(value_start);
    if (value.empty()) return {};

    if (key == "device_id") return set_device_id(value);
    if (key == "no") return begin_slot(value_start);
    if (!conf_started)
        return cli::failure("ERROR: %s[%d]: Config has to start with no=[idx]\n",
                            shown(conf_tpl.path).c_str(), line_no);
    // The report shows them whole; the partition keeps what fits before the terminating zero.
    const std::string path_shown = shown(conf_tpl.path);
    const char* path = path_shown.c_str();
    if (key == "name") {
        if (value.size() > name_room)
            cli::warn("WARNING: %s[%d]: name is cut to 95 bytes\n", path, line_no);
        conf.name = cut(std::string(value), name_max);
    } else if (key == "bootargs") {
        if (value.size() > boot_args_room)
            cli::warn("WARNING: %s[%d]: bootargs are cut to 1847 bytes\n", path, line_no);
        conf.bootargs = std::string(value);
    } else if (const bootfs::image_type* row = bootfs::find_conf_var(key)) {
        return add_image(*row, value);
    } else {
        // A misspelt key would otherwise leave its slot without what it was meant to set.
        cli::warn("WARNING: %s[%d]: Unknown key '%s' ignored\n", path, line_no, shown(key).c_str());
    }
    return {};
}

// A pipe or a device might never end (a link to /dev/zero) or never begin (a FIFO without a
// writer): only a file, or a directory, which fails the first read, is read. Its storage is
// an input's, which the target must not be.
using conf_file = std::unique_ptr<std::FILE, file_closer>;

cli::result<conf_file> open_boot_conf(const char* path, os::storage& storage) {
    os::unique_fd fd{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) return cli::failure("ERROR: can't open %s\n", shown(path).c_str());
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return cli::failure("ERROR: failed reading %s: not a regular file\n", shown(path).c_str());
    storage = os::storage_of(os::facts_of(fd.get(), st));
    if (auto refused = refuse_output_into_input(storage, path); !refused) return refused.error();
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    conf_file f{fdopen(fd.get(), "r")};
    if (!f) return cli::failure("ERROR: can't open %s\n", shown(path).c_str());
    fd.release(); // the stream's now
    return f;
}

// A piece ends after a line feed, after line_buffer_size - 1 bytes or at the end of the file.
bool read_piece(std::FILE* f, std::string& piece) {
    piece.clear();
    for (int c; piece.size() + 1 < std::size_t{line_buffer_size} && (c = std::getc(f)) != EOF;) {
        piece += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !piece.empty();
}

// An editor may begin the file with the UTF-8 byte order mark, which would turn the first key
// into one that matches nothing.
cli::error failed_reading(const char* path) {
    return cli::failure("ERROR: failed reading %s: %s\n", shown(path).c_str(),
                        std::strerror(errno));
}

cli::result<> skip_byte_order_mark(std::FILE* f, const char* path) {
    static const char mark[] = "\xef\xbb\xbf";
    char head[3];
    std::size_t n = std::fread(head, 1, sizeof head, f);
    if (n == sizeof head && std::memcmp(head, mark, sizeof head) == 0) {
        cli::warn("WARNING: %s starts with a byte order mark; skipped\n", shown(path).c_str());
        return {};
    }
    // Less than a mark: read it again as the first piece.
    if (std::fseek(f, 0, SEEK_SET) != 0) return failed_reading(path);
    return {};
}

} // namespace

cli::result<> parse_conf(model& m, const std::string& conf_dir, const char* conf_filename) {
    conf_reader reader{m, conf_dir, {}, {}};
    reader.conf_tpl.path = conf_dir + "/" + conf_filename;
    m.boot_conf_path = reader.conf_tpl.path;
    const char* path = reader.conf_tpl.path.c_str();
    auto f = open_boot_conf(path, m.boot_conf);
    if (!f) return f.error();
    reader.conf = reader.conf_tpl;

    if (auto skipped = skip_byte_order_mark(f->get(), path); !skipped) return skipped;
    std::string piece;
    while (read_piece(f->get(), piece)) {
        // A NUL would end the line early without a word; the rest of the piece goes, said.
        std::size_t nul = piece.find('\0');
        if (nul != std::string::npos) {
            cli::warn("WARNING: %s[%d]: NUL byte; the rest of the line is ignored\n",
                      shown(path).c_str(), reader.line_no + 1);
            piece.resize(nul);
        }
        if (auto read = reader.read_line(piece.data()); !read) return read;
    }
    // A failing card must not pass for the end of the file: the slots read so far would
    // replace a good partition.
    if (std::ferror(f->get())) return failed_reading(path);
    if (reader.conf_started) return complete_conf(m, reader.conf);
    return {};
}

} // namespace conf
