// kivoro-recent-files: prints the desktop's recently used local files, one
// "{unix seconds}\t{path}" line each, from recently-used.xbel in
// $XDG_DATA_HOME (else ~/.local/share). No list is no output. Exit 1 with a
// sentence on standard error when the list exists but cannot be read: a
// folder, a FIFO or a device in its place, or a list larger than
// kMaxRecentXbelBytes.
#include <cstdio>
#include <string>

#include "kivoro/publishing/recent_files_xbel.hpp"
#include "kivoro/files/files.hpp"

int main() {
    using namespace kivoro;
    using namespace kivoro::core;
    auto path = recent_xbel_path();
    if (!path) return 0;
    auto fail = [&](const std::string& reason) {
        std::fprintf(stderr, "%s could not be read: %s\n", path->c_str(), reason.c_str());
        return 1;
    };
    // Regular files only, opened without waiting (a FIFO would wait for a writer).
    auto opened = files::File::open_read(*path);
    if (!opened) return opened.error().not_found ? 0 : fail(opened.error().reason);
    files::File& in = opened.value();
    const std::string too_large = "it is larger than " + std::to_string(kMaxRecentXbelBytes >> 20) + " MiB";
    std::string xml;
    char buf[65536];
    for (;;) {
        auto got = in.read(buf, sizeof buf);
        if (!got) return fail(got.error().reason);
        const std::size_t n = got.value();
        if (n == 0) break;
        // Counted as it is read: the file may grow meanwhile.
        if (xml.size() + n > kMaxRecentXbelBytes) return fail(too_large);
        xml.append(buf, n);
    }
    std::string out = recent_lines(parse_recent_xbel(xml));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
