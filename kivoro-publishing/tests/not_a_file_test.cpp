// Every reader of a file that a user, a folder listing or a server names
// refuses a FIFO in the file's place at once: opened as a file, it would
// wait for a writer for ever, where no cancel reaches.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <functional>
#include <string>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/publishing/jobs_scan.hpp"
#include "kivoro/core/sketchup/identity.hpp"
#include "kivoro/core/sketchup/loading.hpp"
#include "kivoro/remote/folder_store.hpp"
#include "kivoro/testing/fifo.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;

// Each row of the table pairs a reader with the FIFO it is pointed at and the exact text it must
// answer with. The loop at the end runs the rows one after another.
TEST(NotARegularFile, EveryReaderRefusesAFifoAtOnce) {
    kivoro::testing::TempFolder scratch;
    const fs::path server = scratch.path / "server";
    fs::create_directories(server);
    remote::FolderStore store(server);
    // A success becomes "done", which matches none of the expected texts, so a store that wrongly
    // copies from a FIFO fails the comparison.
    auto store_text = [](const remote::Status& s) { return s.ok() ? std::string("done") : s.error().message; };
    const std::string not_a_file = "it is not a regular file";
    auto read_text = [&](const fs::path& p) { return "Could not read " + path_text(p) + ": " + not_a_file + "."; };

    // `fifo` goes to the helper that watches for a hang, `read` opens the same file through the
    // code under test, and `said` is the expected answer, not the one received.
    struct Reader {
        const char* what;
        fs::path fifo;
        std::function<std::string()> read;
        std::string said;
    };
    // `served` lies inside the store's root, because the store is asked for the relative name
    // "f.kmodel"; `model` has the same file name but lies outside it.
    const fs::path model = scratch.path / "f.kmodel", skp = scratch.path / "f.skp",
                   jobs = scratch.path / "jobs-list.json", served = server / "f.kmodel";
    // The lambdas hold references to the locals above, and none of them runs before the loop, by
    // which time the FIFOs exist.
    const Reader readers[] = {
        {"baked reader", model,
         [&] {
             auto r = read_baked_model(model);
             return !r ? r.error().message : std::string("read");
         },
         "io: " + not_a_file},
        {"the window's load of a baked model", model,
         [&] {
             auto r = load_model_file(model, LoadProgress{});
             return !r ? r.error().message : std::string("loaded");
         },
         "io: " + not_a_file},
        {"the load of a SketchUp model", skp,
         [&] {
             // This is the same function as in the row above, but a .skp path must give the longer
             // text that names the file, without the "io: " prefix.
             auto r = load_model_file(skp, LoadProgress{});
             return !r ? r.error().message : std::string("loaded");
         },
         read_text(skp)},
        {"a source's identity", skp,
         [&] {
             auto r = read_model_identity(skp);
             return !r ? r.error().message : std::string("read");
         },
         read_text(skp)},
        {"a file's hash", skp,
         [&] {
             auto r = sha256_file(skp);
             // A hash that was computed after all would come back as the answer here and differ
             // from the expected refusal.
             return r.ok() ? r.value() : r.error().message;
         },
         "Could not open " + path_text(skp) + " to hash it."},
        {"the jobs list", jobs, [&] { return load_jobs_cache(jobs, "/jobs") ? "read" : "none"; }, "none"},
        {"a folder store's read", served,
         [&] {
             auto r = store.read("f.kmodel");
             return r.ok() ? std::string("read") : r.error().message;
         },
         not_a_file},
        {"a folder store's ranged read", served,
         [&] {
             auto r = store.read_part("f.kmodel", 0, 10);
             return r.ok() ? std::string("read") : r.error().message;
         },
         not_a_file},
        {"a folder store's download", served,
         [&] { return store_text(store.download("f.kmodel", scratch.path / "down.kmodel", {})); }, not_a_file},
        {"a folder store's upload", model, [&] { return store_text(store.upload(model, "up.kmodel", {})); },
         not_a_file},
    };
    // The rows prove nothing about FIFOs unless these are in place, so a failure here ends the
    // test.
    for (const fs::path& p : {model, skp, jobs, served}) ASSERT_TRUE(kivoro::testing::make_fifo(p));
    for (const Reader& r : readers) {
        std::string said;
        // EXPECT rather than ASSERT lets the remaining readers run after one fails, and `what`
        // tells which one it was.
        EXPECT_TRUE(kivoro::testing::ends_without_a_writer(r.fifo, [&] { said = r.read(); })) << r.what;
        EXPECT_EQ(said, r.said) << r.what;
    }
    // A refusal must also leave nothing behind: no local file from the download and no server file
    // from the upload.
    EXPECT_FALSE(fs::exists(scratch.path / "down.kmodel"));
    EXPECT_FALSE(fs::exists(server / "up.kmodel"));
}

}  // namespace
}  // namespace kivoro::core
#endif
