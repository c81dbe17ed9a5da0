#include "kivoro/app/store/json_write.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include "kivoro/core/base/durable_write.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

namespace {

std::string last_io_error() {
    int code = errno;
    return code ? std::generic_category().message(code) : std::string("input/output error");
}

}  // namespace

std::string write_json_atomically(const DurableLocation& location, std::string_view document) {
    if (!location.path) return {};
    const fs::path& target = *location.path;
    if (location.protected_from_writes)
        return target.string() + " could not be read when the program started, so it is not replaced.";
    std::error_code ec;
    fs::path folder = target.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) return folder.string() + ": " + ec.message();
    }
    fs::path temp = target;
    temp.replace_extension(".json.tmp");
    {
        errno = 0;
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return temp.string() + ": " + last_io_error();
        out.write(document.data(), static_cast<std::streamsize>(document.size()));
        out.close();
        if (!out) return temp.string() + ": " + last_io_error();
    }
    if (auto error = core::flush_file(temp); !error.empty()) return error;
    // The only step that changes the target; when it fails the new text stays in the temporary file.
    fs::rename(temp, target, ec);
    if (ec) return target.string() + ": " + ec.message();
    core::flush_folder(folder);
    return {};
}

// ---- Writer ----------------------------------------------------------------

namespace {

void make_finite(DocJson& v) {
    if (v.is_number_float() && !std::isfinite(v.get<float>())) v = 0.0f;
    if (v.is_structured())
        for (auto& child : v) make_finite(child);
}

}  // namespace

std::string pretty_print(const DocJson& document) {
    DocJson copy = document;
    make_finite(copy);
    return copy.dump(2, ' ', false, DocJson::error_handler_t::replace);
}

}  // namespace kivoro::app
