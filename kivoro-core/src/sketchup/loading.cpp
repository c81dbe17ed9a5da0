#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/core/model/table_codec.hpp"
#include "kivoro/core/sketchup/loading.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;

LoadError load_message(std::string text) { return {LoadFailureKind::Message, std::move(text)}; }
LoadError load_cancelled() { return {LoadFailureKind::Cancelled, "loading was cancelled"}; }
LoadError load_io(std::string_view reason) { return {LoadFailureKind::Io, "io: " + std::string(reason)}; }

bool is_baked_model_path(const fs::path& path) {
    // extension() is empty for "..", a name whose only dot leads it, and a
    // path that ends in a separator. Compared in the native encoding, so a
    // name that the narrow encoding cannot hold (Windows) is no fault.
    const fs::path::string_type ext = path.extension().native();
    constexpr std::string_view want = ".kmodel";
    if (ext.size() != want.size() ||
        !std::all_of(ext.begin(), ext.end(), [](auto c) { return static_cast<uint32_t>(c) < 0x80; }))
        return false;
    return equals_ignore_ascii_case(std::string(ext.begin(), ext.end()), want);
}

namespace {

// On the target system allocation failure is how a model too large for it
// fails, so it ends the load with a sentence rather than the process.
template <class F>
auto guarding_memory(F&& load) -> decltype(load()) {
    try {
        return load();
    } catch (const std::bad_alloc&) { return load_message(kModelTooLargeText); } catch (const std::length_error&) {
        return load_message(kModelTooLargeText);
    }
}

}  // namespace

LoadResult<ModelTables> load_model_file(const fs::path& path, const LoadProgress& progress) {
    return guarding_memory([&]() -> LoadResult<ModelTables> {
        if (!is_baked_model_path(path)) return load_sketchup_model(path, progress);
        if (progress.cancelled()) return load_cancelled();
        progress.step(0.05f, "Reading the baked model\u2026");
        BakedReadOptions options;
        options.memory_limit = progress.memory_limit;
        auto read = read_baked_model(path, options);
        if (!read) return load_message(read.error().message);
        if (progress.cancelled()) return load_cancelled();
        progress.step(1.0f, "Done");
        return std::move(read.value());
    });
}

LoadResult<std::monostate> bake_model_file(const fs::path& input, const fs::path& output,
                                           const LoadProgress& progress) {
    auto loaded = load_model_file(input, progress);
    if (!loaded) return loaded.error();
    return guarding_memory([&]() -> LoadResult<std::monostate> {
        const fs::path folder = output.parent_path();
        if (!folder.empty()) {
            // Others may read the bake but not write there, whatever the umask.
            if (const std::error_code ec = create_folders(folder, FileAccess::Shared)) return load_io(ec.message());
        }
        auto written = write_baked_model(loaded.value(), output);
        if (!written) return load_message(written.error().message);
        return std::monostate{};
    });
}

}  // namespace kivoro::core
