// kivoro-recent-files: prints the desktop's recently used local files, one
// "{unix seconds}\t{path}" line each, from recently-used.xbel in
// $XDG_DATA_HOME (else ~/.local/share). No list is no output. Exit 1 with a
// sentence on standard error when the list exists but cannot be read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kivoro/core/publishing/recent_files_xbel.hpp"

int main() {
    using namespace kivoro::core;
    auto path = recent_xbel_path();
    if (!path) return 0;
    std::FILE* in = std::fopen(path->c_str(), "rb");
    if (!in) {
        if (errno == ENOENT) return 0;
        std::fprintf(stderr, "%s could not be read: %s\n", path->c_str(), std::strerror(errno));
        return 1;
    }
    std::string xml;
    char buf[65536];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) xml.append(buf, got);
    const int error = std::ferror(in) ? errno : 0;
    std::fclose(in);
    if (error) {
        std::fprintf(stderr, "%s could not be read: %s\n", path->c_str(), std::strerror(error));
        return 1;
    }
    std::string out = recent_lines(parse_recent_xbel(xml));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
