// Opening and loading SketchUp models: failures, progress and cancellation,
// identity texts, scenes, cameras, the origin and the SDK lock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/sketchup/identity.hpp"
#include "reader_support.hpp"
#include "kivoro/testing/model_invariants.hpp"

namespace kivoro::core {
namespace {

using testing::load_ok;
using testing::load_recorded;
using testing::model_json;
using testing::SketchUpFiles;

TEST(SketchUpOpen, FailuresCarryTheirSentences) {
    SketchUpFiles files;
    struct Case {
        const char* name;
        std::string text;
        // The whole error is compared, not only its message.
        LoadError expected;
    } cases[] = {
        {"notes.skp", "just some text", load_message("This file is not a valid SketchUp model.")},
        {"other.skp", R"({"something": 1})", load_message("This file is not a valid SketchUp model.")},
        {"newer.skp", R"({"kivoro_sketchup_model": 7})",
         load_message("This model was saved by a newer SketchUp than the SDK supports.")},
        {"broken.skp", model_json(R"("layers": [{"name": "A", "folder": "nowhere"}])"),
         load_message("SketchUp could not open the file (SUResult 8).")},
        {"no-entities.skp", model_json(R"("fail": ["SUModelGetEntities"])"),
         load_message("SUModelGetEntities failed with SUResult 11")},
        // Values nested past what the SDK holds are refused, not followed
        // until the stack runs out.
        {"deep-value.skp",
         model_json(R"("attributes": {"D": {"k": )" + std::string(100000, '[') + std::string(100000, ']') + "}}"),
         load_message("SketchUp could not open the file (SUResult 8).")},
    };
    for (const auto& c : cases) {
        const auto load = load_recorded(files.write(c.name, c.text));
        // Stops the test here if the load succeeded, since there would be no error to compare on
        // the next line.
        ASSERT_FALSE(load.ok()) << c.name;
        EXPECT_EQ(load.result.error(), c.expected) << c.name;
    }
    // A folder has metadata, so it gets as far as the SDK, which cannot read it.
    const auto folder = load_recorded(files.dir());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.result.error(), load_message("SketchUp could not open the file (SUResult 5)."));
    // A rejected file leaves the reader ready for the next one.
    const ModelTables m = load_ok(files.write("good.skp", model_json("")));
    // An empty description still yields one object, the root.
    EXPECT_EQ(m.objects.size(), 1u);
}

TEST(SketchUpOpen, MissingFileIsAnIoError) {
    SketchUpFiles files;
    const auto load = load_recorded(files.dir() / "absent.kskp");
    ASSERT_FALSE(load.ok());
    const LoadError& e = load.result.error();
    EXPECT_EQ(e.kind, LoadFailureKind::Io);
    // The message carries the "io: " prefix in front of the system's text.
    EXPECT_EQ(load.error(), "io: No such file or directory");
}

TEST(SketchUpOpen, TheSdkIsInitialisedOnce) {
    SketchUpFiles files;
    const auto path = files.write("a.skp", model_json(""));
    load_ok(path);
    load_ok(path);
    // The counter covers the whole process, so it stays at one whether this test runs alone or
    // after others that loaded models.
    EXPECT_EQ(SUStandInGetCounts().initialize_calls, 1u);
}

TEST(SketchUpLoad, ReportsEachStepInOrder) {
    SketchUpFiles files;
    const auto load = load_recorded(files.write("Main.skp", model_json("")));
    ASSERT_TRUE(load.ok()) << load.error();
    // An empty model has no geometry to count, so these five reports are the complete list. The
    // fractions are compared exactly, so a changed step value has to be changed here too.
    const std::vector<std::pair<float, std::string>> expected{{0.0f, "Waiting for the SketchUp reader\u2026"},
                                                              {0.01f, "Opening the model\u2026"},
                                                              {0.05f, "Reading model settings\u2026"},
                                                              {0.15f, "Reading geometry\u2026"},
                                                              {0.97f, "Finishing\u2026"}};
    EXPECT_EQ(load.reports, expected);
}

TEST(SketchUpLoad, CancelledBeforeItStartsOpensNothing) {
    SketchUpFiles files;
    const auto path = files.write("a.skp", model_json(""));
    // This counter only grows and earlier tests may have raised it, so the test compares against
    // its starting value rather than zero.
    const size_t opened = SUStandInGetCounts().models_opened;
    LoadProgress progress;
    int reports = 0;
    progress.report = [&](float, const std::string&) { ++reports; };
    progress.cancel->store(true);
    const auto result = load_sketchup_model(path, progress);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "loading was cancelled");
    // The flag is tested before the first report, so not even the waiting message is sent.
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(SUStandInGetCounts().models_opened, opened);
}

TEST(SketchUpLoad, CancellationAtEachStepReleasesTheModel) {
    SketchUpFiles files;
    const auto path = files.write("a.skp", model_json(""));
    for (const char* step : {"Waiting for the SketchUp reader\u2026", "Opening the model\u2026",
                             "Reading model settings\u2026", "Reading geometry\u2026"}) {
        LoadProgress progress;
        // Setting the flag from inside the report callback cancels at a known step without a
        // second thread or any timing.
        progress.report = [&](float, const std::string& t) {
            if (t == step) progress.cancel->store(true);
        };
        const auto result = load_sketchup_model(path, progress);
        ASSERT_FALSE(result.ok()) << step;
        EXPECT_EQ(result.error().kind, LoadFailureKind::Cancelled) << step;
        // Counts models still held, so zero means the cancelled load released the one it had
        // opened.
        EXPECT_EQ(SUStandInGetCounts().models, 0u) << step;
    }
    // After the last step the load no longer looks at the flag.
    LoadProgress late;
    late.report = [&](float, const std::string& t) {
        if (t == "Finishing\u2026") late.cancel->store(true);
    };
    EXPECT_TRUE(load_sketchup_model(path, late).ok());
}

// n faces of one triangle each, padded with blanks to `size` bytes.
std::string many_faces(int n, size_t size = 0) {
    // The padding goes after the closing brace, where JSON allows blanks, so it changes the file
    // size but not the model. A text already longer than the size is left whole.
    std::string faces;
    for (int i = 0; i < n; ++i) {
        if (i) faces += ",";
        faces += R"({"mesh": {"vertices": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,2]]}})";
    }
    std::string text = model_json(R"("entities": {"faces": [)" + faces + "]}");
    if (text.size() < size) text += std::string(size - text.size(), ' ');
    return text;
}

TEST(SketchUpLoad, GeometryProgressEvery2048Items) {
    SketchUpFiles files;
    const auto small = load_recorded(files.write("small.skp", many_faces(2048)));
    ASSERT_TRUE(small.ok()) << small.error();
    // The five fixed reports plus one from the geometry walk, which lands at index 4, between
    // "Reading geometry" and "Finishing".
    ASSERT_EQ(small.reports.size(), 6u);
    // This file is far below 8 MB, the size at which 4096 bytes per item would give 2000 items, so
    // the minimum scale applies: 2048 / 2000 = 1.024, and 0.15 + 0.8 * (1 - e^-1.024) is about
    // 0.663.
    EXPECT_EQ(small.reports[4].second, "Reading geometry\u2026 2048 surfaces, 0 groups");
    // The scale is at least 2000 items.
    EXPECT_NEAR(small.reports[4].first, 0.15f + 0.8f * (1.0f - std::exp(-2048.0f / 2000.0f)), 1e-6f);

    // One expected item per 4096 bytes: 16 MiB give 4096.
    const auto large = load_recorded(files.write("large.skp", many_faces(2048, 16777216)));
    ASSERT_TRUE(large.ok()) << large.error();
    ASSERT_EQ(large.reports.size(), 6u);
    // 2048 of 4096 expected items is 0.5, and 0.15 + 0.8 * (1 - e^-0.5) is about 0.465. The same
    // faces report less progress in a larger file.
    EXPECT_NEAR(large.reports[4].first, 0.15f + 0.8f * (1.0f - std::exp(-0.5f)), 1e-6f);
}

TEST(SketchUpLoad, CancelledDuringGeometry) {
    SketchUpFiles files;
    // More than 2048 faces, so that the walk reaches its test point with faces still to come.
    const auto path = files.write("a.skp", many_faces(2100));
    LoadProgress progress;
    progress.report = [&](float, const std::string& t) {
        if (t == "Reading geometry\u2026") progress.cancel->store(true);
    };
    // The flag set at the last step before the walk is seen by the walk's
    // first test point, at face 2048.
    const auto result = load_sketchup_model(path, progress);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, LoadFailureKind::Cancelled);
    const SUStandInCounts c = SUStandInGetCounts();
    // The sum is zero only when each count is, so the model, mesh helpers and strings in use at
    // the moment of cancelling were all released.
    EXPECT_EQ(c.models + c.mesh_helpers + c.strings, 0u);
}

TEST(SketchUpLoad, IdentityTextsAndRoot) {
    SketchUpFiles files;
    // The blanks around the values and the lower-case letters in the code are deliberate: the
    // texts must come out trimmed, and the code in upper case as well.
    const auto path = files.write("Main.skp", model_json(R"(
        "attributes": {
            "CalvorinKivoro": {"Code": " 12345ab "},
            "ModelSettings": {"project_builder": "  Harbour Works ", "fabricator": "Calvorin Steel"}
        })"));
    const ModelTables m = load_ok(path);
    EXPECT_EQ(m.source_name, "Main.skp");
    EXPECT_EQ(m.source_sha256, sha256_file(path).value());
    EXPECT_EQ(m.code, "12345AB");
    EXPECT_EQ(m.project_builder, "Harbour Works");
    EXPECT_EQ(m.fabricator, "Calvorin Steel");
    ASSERT_EQ(m.objects.size(), 1u);
    // The root takes the file name without its extension, while source_name keeps it.
    EXPECT_EQ(m.objects[0].name, "Main");
    EXPECT_EQ(m.objects[0].kind, ObjectKind::Root);
    // The default material is there although the description names none.
    ASSERT_EQ(m.materials.size(), 1u);
    EXPECT_EQ(m.materials[0].name, "SketchUp Default");
    EXPECT_EQ(m.materials[0].rgba, (Vec4{0.72f, 0.74f, 0.78f, 1.0f}));
    EXPECT_EQ(m.tags[0].name, "Untagged");
    // An empty text means that no invariant was broken.
    EXPECT_EQ(testing::model_invariant_failure(m), "");
}

TEST(SketchUpLoad, InvalidCodeIsEmpty) {
    SketchUpFiles files;
    const ModelTables m = load_ok(
        files.write("a.skp", model_json(R"("attributes": {"CalvorinKivoro": {"Code": "12-345"}})")));
    // A code that does not pass is dropped without failing the load.
    EXPECT_EQ(m.code, "");
    EXPECT_EQ(m.project_builder, "");
}

TEST(SketchUpScenes, NoScenesGiveTheModelSceneAndTheModelCameraOrigin) {
    SketchUpFiles files;
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"(
        "camera": {"eye": [0, -100, 50], "target": [10, 20, 30], "up": [0, 0, 1], "fov": 40})")));
    ASSERT_EQ(m.scenes.size(), 1u);
    EXPECT_EQ(m.scenes[0].name, "Model");
    // The "Model" scene is added by the reader and does not count as a start scene.
    EXPECT_FALSE(m.start_scene);
    // The SDK's lengths are inches and the tables hold metres, so the target's 10 becomes 0.254.
    EXPECT_DOUBLE_EQ(m.origin[0], 10 * 0.0254);
    EXPECT_DOUBLE_EQ(m.origin[1], 20 * 0.0254);
    EXPECT_DOUBLE_EQ(m.origin[2], 30 * 0.0254);
    ASSERT_TRUE(m.scenes[0].camera);
    EXPECT_EQ(m.scenes[0].camera->target, (Vec3{0, 0, 0}));
    // Cameras are stored relative to the origin: -100 inches is -2.54 m, less the origin's 0.508
    // m, which gives -3.048.
    EXPECT_FLOAT_EQ(m.scenes[0].camera->eye[1], static_cast<float>(-100 * 0.0254 - 20 * 0.0254));
    EXPECT_FLOAT_EQ(m.scenes[0].camera->fov_degrees, 40);
}

TEST(SketchUpScenes, StartSceneCamerasAndClamps) {
    SketchUpFiles files;
    const ModelTables m = load_ok(testing::sketchup_data("scenes.kskp"));
    std::vector<std::string> names;
    for (const auto& s : m.scenes) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Model", "kivoro", "Kivoro ", "Kivoro", "Narrow", "Wide", "Kivoro",
                                               "Plan", "Default view"}));
    // The match is exact and the first one wins: "kivoro" at 1 differs in case, "Kivoro " at 2
    // ends in a blank, and the second "Kivoro" at 6 comes too late.
    EXPECT_EQ(m.start_scene, 3u);
    // The start scene's target (100, 0, 0) inches is the origin.
    EXPECT_DOUBLE_EQ(m.origin[0], 2.54);
    EXPECT_DOUBLE_EQ(m.origin[1], 0);
    const SceneCamera& start = *m.scenes[3].camera;
    EXPECT_EQ(start.target, (Vec3{0, 0, 0}));
    EXPECT_FLOAT_EQ(start.eye[0], static_cast<float>(100 * 0.0254 - 2.54));
    EXPECT_FLOAT_EQ(start.eye[1], static_cast<float>(-200 * 0.0254));
    // Fields of view are held between 1 and 179 degrees; "Narrow" and "Wide" land on the two
    // limits.
    EXPECT_FLOAT_EQ(m.scenes[4].camera->fov_degrees, 1);
    EXPECT_FLOAT_EQ(m.scenes[5].camera->fov_degrees, 179);
    const SceneCamera& plan = *m.scenes[7].camera;
    EXPECT_FALSE(plan.perspective);
    // An orthographic camera's height is converted to metres too: 400 inches is 10.16 m.
    EXPECT_FLOAT_EQ(plan.ortho_height, static_cast<float>(400 * 0.0254));
    // A scene that keeps no camera of its own shows the model camera.
    EXPECT_EQ(*m.scenes[8].camera, *m.scenes[0].camera);
    // Shows that the fallback is the model camera and not the start scene's, which the previous
    // check alone could not tell apart if both were equal.
    EXPECT_NE(*m.scenes[8].camera, start);
}

TEST(SketchUpLock, AFailedHolderDoesNotBlockLaterLoads) {
    SketchUpFiles files;
    const auto path = files.write("a.skp", model_json(""));
    LoadProgress progress;
    progress.report = [](float, const std::string& t) {
        // Throws out of the callback while the load holds both the SDK lock and an open model, so
        // only stack unwinding can release them.
        if (t == "Reading model settings\u2026") throw std::runtime_error("caller gave up");
    };
    EXPECT_THROW(load_sketchup_model(path, progress), std::runtime_error);
    EXPECT_EQ(SUStandInGetCounts().models, 0u);
    // Would block here if the lock were still held.
    load_ok(path);
}

TEST(SketchUpLock, AnIdentityReadWaitsForARunningLoad) {
    SketchUpFiles files;
    const auto path = files.write("a.skp", model_json(R"("scenes": [{"name": "Kivoro"}])"));
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::atomic<bool> load_done{false};
    std::thread loader([&] {
        LoadProgress progress;
        progress.report = [&](float, const std::string& t) {
            // By this step the loader has the SDK lock; the earlier waiting report comes before it
            // is taken.
            if (t != "Opening the model\u2026") return;
            std::unique_lock<std::mutex> l(m);
            inside = true;
            cv.notify_all();
            // Waiting frees the mutex m but not the SDK lock, so the load stays parked inside the
            // reader. The predicate covers spurious wake-ups and a release that was set before the
            // wait began.
            cv.wait(l, [&] { return release; });
            load_done = true;  // still inside the load, which holds the SDK lock
        };
        const auto r = load_sketchup_model(path, progress);
        EXPECT_TRUE(r.ok());
    });
    {
        std::unique_lock<std::mutex> l(m);
        // The identity read must not start before the loader holds the lock, or it could finish
        // first and prove nothing.
        cv.wait(l, [&] { return inside; });
    }
    auto identity = std::async(std::launch::async, [&] {
        auto r = read_model_identity(path);
        // The flag is sampled after the read returns; false would mean that the read ran while the
        // load was still in progress.
        return std::make_pair(load_done.load(), std::move(r));
    });
    // A timeout is the expected outcome: the read is still blocked after 100 ms.
    EXPECT_EQ(identity.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // A load cancelled before it starts does not wait for the held lock.
    LoadProgress cancelled;
    cancelled.cancel->store(true);
    auto quick = std::async(std::launch::async, [&] { return load_sketchup_model(path, cancelled); });
    // The loader is still parked, so a load that waited for the lock could not finish. The ten
    // seconds only bound a failing run.
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(quick.get().error().kind, LoadFailureKind::Cancelled);
    {
        std::lock_guard<std::mutex> l(m);
        // Set under the mutex so that the loader cannot miss it between testing the predicate and
        // going to sleep.
        release = true;
    }
    cv.notify_all();
    auto [after_load, result] = identity.get();
    loader.join();
    EXPECT_TRUE(after_load);
    ASSERT_TRUE(result.ok());
    // The identity lists the file's own scenes, without the "Model" scene that a full load adds.
    EXPECT_EQ(result.value().scene_names, std::vector<std::string>{"Kivoro"});
}

}  // namespace
}  // namespace kivoro::core
