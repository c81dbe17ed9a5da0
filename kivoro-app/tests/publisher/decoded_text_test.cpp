// Every way bytes from outside become text gives the same U+FFFD for the same
// ill-formed UTF-8: a hand-off command file, a child's output, the sources
// scan's cached names and a server command's output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/handoff/handoff.hpp"
#include "kivoro/publishing/jobs_scan.hpp"
#include "kivoro/publishing/proc.hpp"
#include "kivoro/remote/ssh.hpp"
#include "kivoro/testing/sshd.hpp"

namespace kivoro::app {
namespace {
using namespace std::chrono_literals;

// A cut-off emoji, an overlong form, a surrogate, a value past U+10FFFF and a
// lone continuation byte between letters.
const std::string kSample = "a\xF0\x9F\x98 b\xC0\xAF c\xED\xA0\x80 d\xF4\x90\x80\x80 e\x80 f\xE2\x82";
const std::string kWant = core::utf8_lossy(kSample);

// printf's octal form of the sample, for a shell on either side.
std::string printf_command() {
    std::string escaped;
    char buf[8];
    for (char c : kSample) {
        std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
        escaped += buf;
    }
    return "printf '" + escaped + "'";
}

TEST(DecodedText, EveryEntryPointReplacesIllFormedBytesAlike) {
    const std::string r = "\xEF\xBF\xBD";
    ASSERT_EQ(kWant, "a" + r + " b" + r + r + " c" + r + r + r + " d" + r + r + r + r + " e" + r + " f" + r);

    // A hand-off command file's bytes.
    const auto command = core::decode_handoff_command(R"({"command":"bake","path":"/m/)" + kSample + "\"}");
    ASSERT_TRUE(command);
    EXPECT_EQ(core::path_text(command->path), "/m/" + kWant);

#ifndef _WIN32
    // A child's standard output (a POSIX shell prints the bytes; the Windows
    // build has no shell to run).
    core::ChildCommand child;
    child.program = "/bin/sh";
    child.args = {{"-c"}, {printf_command()}};
    std::atomic<bool> stop{false};
    const auto ran = core::run_with_timeout(child, true, 30s, stop);
    ASSERT_TRUE(std::holds_alternative<core::Finished>(ran));
    EXPECT_EQ(std::get<core::Finished>(ran).stdout_text, kWant);
#endif

    // A name found by the sources scan, as its cache keeps it.
    core::JobsCache cache;
    cache.root = "/jobs";
    cache.scan.models.push_back({kSample, "/jobs/" + kSample + ".skp", "", 0});
    const auto kept = core::decode_jobs_cache(core::encode_jobs_cache(cache));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->scan.models.size(), 1u);
    EXPECT_EQ(kept->scan.models[0].name, kWant);
    EXPECT_EQ(kept->scan.models[0].path, "/jobs/" + kWant + ".skp");
}

TEST(DecodedText, ServerCommandOutputReplacesIllFormedBytesAlike) {
    KIVORO_REQUIRE_SSHD();
    namespace rt = remote::test;
    auto connected = remote::ssh_connect(rt::target(), rt::trusted_keys(rt::sshd().port), rt::options());
    ASSERT_TRUE(connected.ok());
    auto store = connected.value();
    auto out = store->run(printf_command() + "; " + printf_command() + " >&2", 30s);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out.value().stdout_text, kWant);
    EXPECT_EQ(out.value().stderr_text, kWant);
}

}  // namespace
}  // namespace kivoro::app
