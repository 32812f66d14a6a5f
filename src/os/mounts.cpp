#include "os/mounts.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <sys/sysmacros.h>

namespace os {

namespace {

// The table writes a blank, a tab, a line feed and a backslash in a path (and an overlay a comma
// or an equals sign in an option) as a backslash and three octal digits.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto octal = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
        if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(sep, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<mount_entry> parse_line(const std::string& line) {
    // Each line: id, parent id, MAJ:MIN, root, mount point, options, optional fields, "-",
    // the type, the source, the super options.
    std::istringstream fields(line);
    mount_entry m;
    std::string parent, majmin, root, point;
    if (!(fields >> m.id >> parent >> majmin >> root >> point)) return {};
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(std::istringstream(majmin) >> maj >> colon >> min) || colon != ':') return {};
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) return {};
    std::istringstream rest(line.substr(dash + 3));
    std::string source;
    if (!(rest >> m.type >> source)) return {};
    rest >> m.super_options;
    m.dev = makedev(maj, min);
    m.root = unescaped(root);
    m.mount_point = unescaped(point);
    return m;
}

// The layers a lowerdir option names, from the top: a backslash takes the next character as it
// is, a colon separates two layers, and two colons begin the layers that hold only data, which
// no path shows.
std::vector<std::string> lower_layers(const std::string& option) {
    std::vector<std::string> layers{""};
    for (std::size_t i = 0; i < option.size(); ++i) {
        if (option[i] == '\\' && i + 1 < option.size()) {
            layers.back() += option[++i];
        } else if (option[i] != ':') {
            layers.back() += option[i];
        } else if (i + 1 < option.size() && option[i + 1] == ':') {
            break;
        } else {
            layers.emplace_back();
        }
    }
    return layers;
}

} // namespace

std::vector<mount_entry> parse_mount_table(std::string_view text) {
    std::vector<mount_entry> table;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);)
        if (auto m = parse_line(line)) table.push_back(std::move(*m));
    return table;
}

std::vector<mount_entry> read_mount_table() {
    std::ifstream in("/proc/self/mountinfo");
    return parse_mount_table(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

bool on_devtmpfs(dev_t dev) {
    for (const mount_entry& m : read_mount_table())
        if (m.dev == dev) return m.type == "devtmpfs";
    return false;
}

std::vector<std::string> overlay_layer_paths(const mount_entry& mount, const std::string& path) {
    if (mount.type != "overlay") return {};
    const std::string& point = mount.mount_point;
    std::string below; // the path from the mount point, "" or "/..."
    if (point == "/")
        below = path == "/" ? "" : path;
    else if (path == point || path.starts_with(point + "/"))
        below = path.substr(point.size());
    else
        return {};
    const std::string inside = (mount.root == "/" ? "" : mount.root) + below;

    std::string upper;
    std::vector<std::string> lowers;
    for (const std::string& option : split(mount.super_options, ',')) {
        const std::size_t eq = option.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = option.substr(0, eq), value = unescaped(option.substr(eq + 1));
        if (key == "upperdir") {
            upper = value;
        } else if (key == "lowerdir") {
            lowers = lower_layers(value);
        } else if (key == "lowerdir+") {
            lowers.push_back(value);
        }
    }
    std::vector<std::string> paths;
    if (!upper.empty()) paths.push_back(upper);
    paths.insert(paths.end(), lowers.begin(), lowers.end());
    for (std::string& layer : paths) {
        if (!layer.starts_with('/')) return {};
        while (layer.size() > 1 && layer.ends_with('/'))
            layer.pop_back();
        layer = (layer == "/" ? "" : layer) + inside;
    }
    return paths;
}

} // namespace os
