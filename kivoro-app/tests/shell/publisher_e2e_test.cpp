// The publisher screen in the real program under Xvfb: the staff login signs
// in against the loopback HTTPS server standing for a server folder (its
// logins, its model list); with the publisher settings pointing at that
// folder served by the loopback sshd and the SSH password saved through the
// vault, the next start restores the password and reads the server by itself;
// the key is trusted and the sample published and baked by clicks at the
// rectangles the host writes, until the server lists it. Then a second start
// of the program with --bake hands a model over to the running copy, which
// bakes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/app/store/kv_storage.hpp"
#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/store/settings.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/publishing/vault.hpp"
#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/publish_server.hpp"
#include "kivoro/testing/sshd.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
namespace rt = remote::test;

fs::path sample_frame() {
    return fs::path(test::e2e_detail::source_dir()) / "platform/sketchup-sdk/samples/sample-frame.kskp";
}

std::string describe(const test::E2eFrame& f) {
    std::string out = "frame " + std::to_string(f.frame) + " signed_in " + std::to_string(f.signed_in) + " labels:";
    for (const auto& w : f.widgets) out += " [" + w.kind + " " + w.label + "]";
    out += " texts:";
    for (const auto& t : f.texts) out += " [" + t + "]";
    return out;
}

// The server is read again after the key is trusted and after a job ends;
// the rows below its "Reading the server…" line move up when that line goes,
// so a row or button there is clicked once the frame shows it without it.
bool wait_for_settled(test::E2eHost& host, std::string_view label, double seconds = 60.0) {
    return host.wait_for(
        [&](const test::E2eFrame& f) {
            return f.find(label) && !f.has_text_containing("Reading the server\xE2\x80\xA6");
        },
        seconds);
}

// Signed in as the staff login: the top bar's "Publisher" unless the screen shows already.
bool show_publisher(test::E2eHost& host) {
    if (!host.wait_for([](const test::E2eFrame& f) {
            return f.signed_in && (f.find("Publisher") || f.find("Folders and tools"));
        }))
        return false;
    if (host.frame().find("Folders and tools")) return true;
    return host.click("Publisher") && host.wait_for_label("Folders and tools");
}

// Runs the program as a second copy beside the host, in the host's folders
// and without a display (a copy that does not hand over cannot open a
// window; under Wine, which always has one, with the host's environment),
// its output into second-copy.log there; true when it ended with 0 within a
// minute.
bool run_second_copy(test::E2eHost& host, const std::vector<std::string>& args) {
#ifdef _WIN32
    return host.run_again(args, host.root() / "second-copy.log", 60.0, "calvorin-kivoro") == 0;
#else
    using test::e2e_detail::quoted;
    const auto& root = host.root();
    std::string cmd = "timeout 60 env -u DISPLAY HOME=" + quoted((root / "home").string()) +
                      " LOCALAPPDATA=" + quoted((root / "local").string()) +
                      " XDG_DATA_HOME=" + quoted((root / "data").string()) +
                      " XDG_CONFIG_HOME=" + quoted((root / "config").string()) + " KIVORO_LOG=info " +
                      quoted(test::e2e_detail::env_or("KIVORO_BINARY_DIR") + "/bin/calvorin-kivoro");
    for (const auto& a : args) cmd += " " + quoted(a);
    return test::e2e_detail::run(cmd + " </dev/null >" + quoted(core::path_text(root / "second-copy.log")) + " 2>&1")
        .has_value();
#endif
}

TEST(PublisherEndToEnd, TheStaffLoginPublishesTheSampleFromItsSavedSettingsAndBakesAHandedOverModel) {
    KIVORO_REQUIRE_SSHD();
    testing::PublishServerFixture server;
    const test::Scenario sc("{}", "\"server_folder\":" + core::strict_json::quote(testing::service_side_path(
                                                             server.local(testing::kServerRoot))));
    test::E2eHost host;
    test::E2eOptions o;
    o.server = sc.https();
    o.ca = test::server().ca;
    ASSERT_TRUE(host.start(o));
    ASSERT_TRUE(host.click("##login_id"));
    ASSERT_TRUE(host.type("calvorin"));
    ASSERT_TRUE(host.click("##login_password"));
    ASSERT_TRUE(host.type("staff-secret"));
    ASSERT_TRUE(host.wait_for_text("calvorin"));
    ASSERT_TRUE(host.click("Sign in"));
    // The next start restores the sign-in only with the project list it kept,
    // which the refresh after the sign-in brings: wait for it before closing.
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) {
        return f.signed_in && f.has_text("Available projects") && !f.has_text("Finding available projects\xE2\x80\xA6");
    })) << host.log()
        << describe(host.frame());
    ASSERT_TRUE(show_publisher(host)) << host.log();
    ASSERT_TRUE(host.wait_for_label("Connect and load")) << host.log();
    ASSERT_EQ(host.close(), 0) << host.log();

    // The server folder through the sshd, a sources folder with the sample,
    // and the password saved the way a login that worked saves it.
    fs::copy_file(sample_frame(), server.sources() / "sample-frame.kskp");
    server.give_to(rt::sshd().user);
    const fs::path roaming = host.roaming();
    dataprotect::Vault vault(app_data_folder(roaming));
    ASSERT_TRUE(vault.available());
    auto storage = KvStorage::open(roaming);
    ASSERT_TRUE(storage);
    auto settings = load_settings(*storage, "settings", vault);
    ASSERT_TRUE(settings && settings->saved_session && settings->saved_manifest);
    auto& p = settings->publisher;
    p.sources_root = core::path_text(server.sources());
    p.ssh_host = "127.0.0.1:" + std::to_string(rt::sshd().port);
    p.ssh_user = rt::sshd().user;
    p.ssh_password = rt::target(rt::sshd().port).password;
    p.remote_root = testing::service_side_path(server.local(testing::kServerRoot));
    core::DataProtectVault saved(vault);
    const auto effective = core::effective_publisher_settings(p, settings->saved_session->server);
    ASSERT_TRUE(core::save_ssh_password(p, effective, saved));
    p.ssh_password.clear();
    ASSERT_EQ(core::failure_text(store_settings(*storage, "settings", *settings, vault)), std::nullopt);

    ASSERT_TRUE(host.start(o));
    ASSERT_TRUE(show_publisher(host)) << host.log() << describe(host.frame());
    ASSERT_TRUE(host.wait_for_label("Trust this server")) << host.log() << describe(host.frame());
    ASSERT_TRUE(host.click("Trust this server")) << host.log() << describe(host.frame());
    ASSERT_TRUE(wait_for_settled(host, "Publish / bake all (1)")) << host.log() << describe(host.frame());
    ASSERT_TRUE(host.click("Publish / bake all (1)")) << host.log() << describe(host.frame());
    // Under Wine, beside other test programs, the publish and the server's
    // bake have taken over two minutes.
    ASSERT_TRUE(host.wait_for_text("Publish / bake all (1 model) \xE2\x80\x94 done", 300))
        << host.log() << describe(host.frame());
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) {
        return f.has_text("24017AB  sample-frame") && f.has_text("baked");
    })) << host.log();
    const fs::path shot = fs::path(test::e2e_detail::env_or("KIVORO_BINARY_DIR", ".")) / "publisher-e2e.png";
    EXPECT_TRUE(host.screenshot(shot));

    // A second copy hands a model over for baking and ends; the running copy
    // takes it into its sources folder, publishes and bakes it.
    const fs::path handed = host.root() / "handed" / "sample-frame.kskp";
    fs::create_directories(handed.parent_path());
    fs::copy_file(sample_frame(), handed);
    ASSERT_TRUE(run_second_copy(host, {"--bake", core::path_text(handed)}))
        << kivoro::testing::read_text(host.root() / "second-copy.log");
    ASSERT_TRUE(host.wait_for_text("Bake sample-frame \xE2\x80\x94 done", 180)) << host.log();
    EXPECT_TRUE(host.log().find(core::path_text(handed) + " was handed over for baking by ") != std::string::npos)
        << host.log();
    // The job's first line names the model and the copy that handed it over.
    ASSERT_TRUE(host.click("Jobs"));
    const std::string row = "#2  Bake sample-frame  \xE2\x80\x94  done";
    ASSERT_TRUE(wait_for_settled(host, row)) << host.log() << describe(host.frame());
    ASSERT_TRUE(host.click(row));
    EXPECT_TRUE(host.wait_for([&](const test::E2eFrame& f) {
        return f.has_text_containing("Handed over for baking: " + core::path_text(handed) +
                                     " (by another copy (process ");
    })) << host.log()
        << describe(host.frame());
    EXPECT_TRUE(host.screenshot(shot.parent_path() / "publisher-handover-e2e.png"));
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
