// The SDK lock, its one-time initialisation, opening a file and SDK strings.
#include <string>

#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/text/utf16.hpp"
#include "reader/reader.hpp"

namespace kivoro::core::sketchup {
namespace {

std::mutex& sdk_mutex() {
    static std::mutex m;
    return m;
}

void init_sketchup_sdk() {
    static std::once_flag once;
    std::call_once(once, [] { SUInitialize(); });
}

}  // namespace

std::unique_lock<std::mutex> lock_sdk() { return std::unique_lock<std::mutex>(sdk_mutex()); }

std::string path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    // A name with an unpaired surrogate is handed on with U+FFFD in its
    // place (and then not found), never thrown over.
    return text::path_display(path);
#else
    return path.native();
#endif
}

Outcome<OpenModel> open_sketchup_file(const std::filesystem::path& path) {
    init_sketchup_sdk();
    const std::string bytes = path_utf8(path);
    if (!is_valid_utf8(bytes)) return failed("The path is not valid UTF-8.");
    if (bytes.find('\0') != std::string::npos) return failed("The path contains a NUL byte.");
    // A FIFO or a device would keep the SDK waiting where no cancel reaches.
    std::error_code ec;
    const auto kind = std::filesystem::status(path, ec);
    if (!ec && (std::filesystem::is_fifo(kind) || std::filesystem::is_character_file(kind) ||
                std::filesystem::is_block_file(kind) || std::filesystem::is_socket(kind)))
        return failed(files::not_a_file(path).text);
    SUModelRef model = SU_INVALID;
    SUModelLoadStatus status = SUModelLoadStatus_Success;
    const SUResult result = SUModelCreateFromFileWithStatus(&model, bytes.c_str(), &status);
    switch (result) {
    case SU_ERROR_NONE: return OpenModel(model);
    case 12: return failed("This file is not a valid SketchUp model.");
    case 13: return failed("This model was saved by a newer SketchUp than the SDK supports.");
    default:
        return failed("SketchUp could not open the file (SUResult " + std::to_string(static_cast<int>(result)) + ").");
    }
}

std::string su_string_text(SUStringRef string) {
    size_t length = 0;
    if (SUStringGetUTF8Length(string, &length) != SU_ERROR_NONE) return {};
    std::string buffer(length + 1, '\0');
    size_t written = 0;
    if (SUStringGetUTF8(string, length + 1, buffer.data(), &written) != SU_ERROR_NONE) return {};
    written = std::min(written, length + 1);
    if (written >= 1 && buffer[written - 1] == '\0') --written;
    buffer.resize(written);
    // Invalid sequences become U+FFFD.
    return unicode::to_utf8(unicode::to_utf32(buffer));
}

}  // namespace kivoro::core::sketchup
