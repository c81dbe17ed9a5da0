// The two entry points every model open or bake goes through, and the
// progress/cancel record and error value they share with the SketchUp reader.
// Any thread (the program loads on a worker); a load blocks its caller, and
// LoadProgress may be cancelled from any thread. Failures are LoadErrors in
// a LoadResult; nothing throws.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

// Borrowed for the duration of a load. `report` runs on the loading thread.
struct LoadProgress {
    std::function<void(float fraction, const std::string& text)> report;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Cap on what the model may take in memory while it loads (the baked
    // reader's sections and records, the SketchUp walk's expanded geometry
    // and objects); beyond it the load ends with "the model needs more memory
    // than this program allows", as it does when the system has none left.
    uint64_t memory_limit = kDefaultModelMemoryLimit;

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    void step(float fraction, const std::string& text) const {
        if (report) report(fraction, text);
    }
};

// Why a load or bake failed. The message is what the user sees: the
// reader's sentence (Message), "loading was cancelled" (Cancelled) or
// "io: {the I/O error's text}" (Io).
enum class LoadFailureKind { Message, Cancelled, Io };
using LoadError = Failure<LoadFailureKind>;
LoadError load_message(std::string text);
LoadError load_cancelled();
LoadError load_io(std::string_view reason);

template <class T>
using LoadResult = Result<T, LoadError>;

// True when the last component's extension is "kmodel" in any ASCII case.
bool is_baked_model_path(const std::filesystem::path& path);
// A baked file is read here (reporting 0.05 "Reading the baked model…", then
// 1.0 "Done"; its failures arrive as Message with the baked-file text); any
// other file goes to load_sketchup_model unchanged. `cancel` is looked at
// before and after the read.
LoadResult<ModelTables> load_model_file(const std::filesystem::path& path, const LoadProgress& progress);
// Loads the input, creates the output's missing folders (Io on failure) and
// writes it as a baked model. Success is std::monostate.
LoadResult<std::monostate> bake_model_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                           const LoadProgress& progress);

// Reads a model file that is not a baked model (the SketchUp reader).
LoadResult<ModelTables> load_sketchup_model(const std::filesystem::path& path, const LoadProgress& progress);

}  // namespace kivoro::core
