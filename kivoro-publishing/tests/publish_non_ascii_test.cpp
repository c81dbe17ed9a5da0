// A whole publish against the loopback OpenSSH server from a local folder
// whose name holds non-ASCII letters, as Windows users' folders often do: the
// model, its archive copy and the server's files keep their names and bytes.
// The same test on every system (on Windows it reaches the server's files
// through the server's own paths).
#include <gtest/gtest.h>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/publisher.hpp"
#include "kivoro/testing/publish_server.hpp"
#include "kivoro/testing/sshd.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
namespace rt = remote::test;
using testing::sample_model;

TEST(PublishNonAscii, TheSampleFromAFolderNamedGrusseAeroGoesUpUnderItsNameAndBytes) {
    KIVORO_REQUIRE_SSHD();
    rt::RemoteFolder root{rt::sshd()};
    ASSERT_FALSE(root.path().empty());
    const std::string folder = "Grüße Ærø", model = "Ærø-frame";
    testing::TempFolder here;
    const fs::path sources = here.path / utf8_path(folder), archive = here.path / utf8_path(folder + " archive");
    fs::create_directories(sources);
    const fs::path source = sources / utf8_path(model + ".kskp");
    fs::copy_file(sample_model(), source);
    const auto sample_sha = sha256_file(source);
    ASSERT_TRUE(sample_sha);

    PublisherSettings settings;
    settings.ssh_host = "127.0.0.1:" + std::to_string(rt::sshd().port);
    settings.ssh_user = rt::sshd().user;
    settings.ssh_password = rt::target().password;
    settings.ssh_known_hosts = rt::trusted_keys(rt::sshd().port);
    settings.remote_root = path_text(root.path());
    settings.sources_root = path_text(sources);
    settings.archive_root = path_text(archive);
    remote::StoreCache cache{rt::options()};
    auto opened = open_publish_server(settings, cache);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    PublishServer server = opened.value();
    // The server's files are its user's: the access list goes up through the server.
    const std::string config = testing::fixture_server_config();
    ASSERT_TRUE(server.store->make_folder(server_config_folder(server)).ok());
    ASSERT_TRUE(server.store->write(server_config_path(server), remote::Bytes(config.begin(), config.end())).ok());

    auto scan = scan_sources(settings, server, false);
    ASSERT_TRUE(scan.ok()) << scan.error().display();
    auto listed = list_published_models(*server.store, server.models_folder, false);
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    auto plan = plan_publish_all(settings, scan.value(), listed.value());
    testing::Lines lines;
    auto outcome = run_publish_plan(plan, *server_publish_ops(settings, server), lines.sink());
    ASSERT_EQ(outcome.done.size(), 1u) << (outcome.failures.empty() ? "" : outcome.failures[0].second);
    const fs::path archived = archive / utf8_path(model + ".kskp");
    EXPECT_EQ(outcome.archived, std::vector<fs::path>{archived});
    EXPECT_EQ(sha256_file(archived).value(), sample_sha.value());
    EXPECT_FALSE(fs::exists(source));

    // The server lists the model under its UTF-8 name, with the sample's bytes.
    auto code_folder = server.store->list(server.models_folder + "/24017AB");
    ASSERT_TRUE(code_folder.ok()) << code_folder.error().message;
    std::vector<std::string> names;
    for (const auto& e : code_folder.value()) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{model + ".kmodel", model + ".kskp"}));
    const fs::path on_server = root.path() / utf8_path("Calvorin Models/24017AB/" + model);
    EXPECT_EQ(sha256_file(fs::path(on_server).concat(".kskp")).value(), sample_sha.value());
    EXPECT_EQ(sha256_file(fs::path(on_server).concat(".kmodel")).value(), outcome.done[0].baked_sha256);
    auto now = list_published_models(*server.store, server.models_folder, true);
    ASSERT_TRUE(now.ok()) << now.error().display();
    ASSERT_EQ(now.value().size(), 1u);
}

}  // namespace
}  // namespace kivoro::core
