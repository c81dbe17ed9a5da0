/*
 * Checks how the job log records jobs and which texts an API restart produces, without a server or
 * real time. The log runs on a clock the test sets, and its state is read through snapshots. The
 * restart runs against a store that hands out scripted command results in order and records each
 * command with its time limit. A table then pairs each script with the expected failure text and
 * progress lines.
 */
#include <gtest/gtest.h>

#include <deque>

#include "kivoro/publishing/publisher.hpp"
#include "kivoro/testing/publish_server.hpp"

namespace kivoro::core {
namespace {

TEST(JobLog, IdsLinesOutcomesAndSnapshots) {
    auto log = make_job_log();
    std::int64_t now = 100;
    // The lambda captures now by reference, so assigning to now later moves the log's time.
    log->clock = [&] { return now; };
    EXPECT_TRUE(job_log_snapshot(log).empty());
    EXPECT_EQ(start_job(log, "Publish a"), 1u);
    EXPECT_EQ(start_job(log, "Restart API"), 2u);
    append_job_line(log, 1, "Hashing source…");
    auto running = job_log_snapshot(log);
    EXPECT_EQ(running[0].state.kind, JobState::Kind::Running);
    EXPECT_EQ(running[0].lines, std::vector<std::string>{"Hashing source…"});
    EXPECT_EQ(running[0].started, 100u);
    EXPECT_FALSE(running[0].ended);

    // No job has id 9. Comparing whole snapshots shows that both calls leave the log unchanged and
    // create no job.
    auto before = job_log_snapshot(log);
    append_job_line(log, 9, "x");
    finish_job(log, 9, "lost");
    EXPECT_EQ(job_log_snapshot(log), before);

    now = 200;
    // Finishing twice is allowed and the last call wins: the failure at 200 is replaced by Done
    // with an empty message, and the end time becomes 300. Lines are still accepted after that.
    finish_job(log, 1, "The sources folder does not exist.");
    now = 300;
    finish_job(log, 1, std::nullopt);
    append_job_line(log, 1, "after the end");
    auto done = job_log_snapshot(log)[0];
    EXPECT_EQ(done.state, (JobState{JobState::Kind::Done, {}}));
    EXPECT_EQ(done.ended, 300u);
    EXPECT_EQ(done.lines.back(), "after the end");

    // A clock reading below zero is stored as 0, for the start as well as the end.
    now = -5;
    auto id = start_job(log, "Early");
    finish_job(log, id, "failed: exactly this");
    auto early = job_log_snapshot(log).back();
    EXPECT_EQ(early.started, 0u);
    EXPECT_EQ(early.ended, 0u);
    EXPECT_EQ(early.state.message, "failed: exactly this");
}

// A store whose commands answer from a script.
class ScriptedStore final : public remote::FileStore {
public:
    // Each run() uses up one answer from the front, so a script needs at least as many answers as
    // commands that will be run.
    std::deque<remote::Result<remote::CommandOutput>> answers;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> commands;

    std::string label() const override { return "pub@srv"; }
    bool is_usable() const override { return true; }
    remote::Result<remote::Bytes> read(const std::string&) override { return none(); }
    remote::Status write(const std::string&, const remote::Bytes&) override { return none(); }
    remote::Result<std::optional<remote::StoreEntry>> look_at(const std::string&) override { return none(); }
    remote::Result<std::vector<remote::StoreEntry>> list(const std::string&) override { return none(); }
    remote::Status make_folder(const std::string&) override { return none(); }
    remote::Status rename(const std::string&, const std::string&) override { return none(); }
    remote::Status remove(const std::string&) override { return none(); }
    remote::Status copy(const std::string&, const std::string&) override { return none(); }
    remote::Status upload(const std::filesystem::path&, const std::string&, const remote::TransferProgress&) override {
        return none();
    }
    remote::Status download(const std::string&, const std::filesystem::path&,
                            const remote::TransferProgress&) override {
        return none();
    }
    remote::Result<std::string> sha256(const std::string&) override { return none(); }
    remote::Result<remote::CommandOutput> run(const std::string& c, std::chrono::milliseconds limit) override {
        commands.emplace_back(c, limit);
        // Copied before the pop, because pop_front() destroys the element that front() refers to.
        auto a = answers.front();
        answers.pop_front();
        return a;
    }

private:
    // Converts to both Result and Status, so every operation except run() reports an error instead
    // of seeming to succeed.
    static remote::StoreError none() { return {remote::ErrorKind::Unsupported, "unused"}; }
};

// A status of nullopt stands for a command that ended without an exit code, which the failure text
// shows as "none".
remote::CommandOutput exited(std::optional<std::uint32_t> status, std::string out = {}, std::string err = {}) {
    return remote::CommandOutput{std::move(out), std::move(err), status};
}

TEST(RestartApi, EveryBranchHasItsText) {
    using Answers = std::vector<remote::Result<remote::CommandOutput>>;
    struct Case {
        Answers answers;
        // nullopt means the restart succeeded.
        std::optional<std::string> result;
        std::vector<std::string> lines;
    };
    const std::string first = "Restarting calvorin-kivoro-api on pub@srv…";
    const std::string waiting = "Restart sent. Waiting for the API…";
    // Starts with the full stop because it follows either "40 s" or the closing bracket of the
    // quoted error output.
    const std::string hint = ". On the server, `journalctl -u calvorin-kivoro-api -n 50` shows why.";
    std::string long_answer;
    // Gives 600 bytes, well past the point where summarize_output cuts.
    for (int i = 0; i < 200; ++i) long_answer += "ok\n";
    // Whitespace runs in command output shrink to one space and the ends are trimmed, so the line
    // break and indent after "status": become a single space. Cases with one answer stop after the
    // restart command: no waiting line is reported and no health check is run.
    std::vector<Case> cases{
        {{exited(0), exited(0, "{\"status\":\n  \"ok\"}\n")},
         std::nullopt,
         {first, waiting, "The API is back: {\"status\": \"ok\"}"}},
        {{exited(0), exited(0, long_answer)},
         std::nullopt,
         {first, waiting, "The API is back: " + summarize_output(long_answer)}},
        {{exited(1)}, "The restart ended with exit code 1.", {first}},
        {{exited(std::nullopt, "", "sudo: a password is required\n")},
         "The restart ended with exit code none: sudo: a password is required",
         {first}},
        {{remote::StoreError{remote::ErrorKind::TimedOut, "The server did not finish within 60 seconds."}},
         "Could not run the restart on the server: The server did not finish within 60 seconds.",
         {first}},
        {{exited(0), remote::StoreError{remote::ErrorKind::ConnectionReset, "Could not run: reset"}},
         "The API restarted, but the server could not be asked whether it is back: Could not run: reset",
         {first, waiting}},
        {{exited(0), exited(1)}, "The API restarted but did not answer /health within 40 s" + hint, {first, waiting}},
        {{exited(0), exited(1, "", "curl: (7) Failed\n  to connect")},
         "The API restarted but did not answer /health within 40 s (curl: (7) Failed to connect)" + hint,
         {first, waiting}},
    };
    for (auto& c : cases) {
        ScriptedStore store;
        store.answers.assign(c.answers.begin(), c.answers.end());
        std::vector<std::string> lines;
        EXPECT_EQ(failure_text(restart_api(store, [&](const std::string& l) { lines.push_back(l); })), c.result);
        EXPECT_EQ(lines, c.lines);
        // The shell tries sudo only if the plain systemctl fails, and -n makes sudo fail at once
        // instead of waiting for a password.
        EXPECT_EQ(store.commands[0].first,
                  "systemctl restart 'calvorin-kivoro-api' || sudo -n systemctl restart 'calvorin-kivoro-api'");
        EXPECT_EQ(store.commands[0].second, std::chrono::seconds(60));
        // The second command exists only when the restart exited with 0. Its 70 s limit is longer
        // than the 40 s named in the failure text.
        if (store.commands.size() > 1) { EXPECT_EQ(store.commands[1].second, std::chrono::seconds(70)); }
    }
    // The cut keeps 300 bytes and then adds the ellipsis, whose own bytes come on top.
    EXPECT_EQ(summarize_output(long_answer).size(), 300u + std::string("…").size());
}

}  // namespace
}  // namespace kivoro::core
