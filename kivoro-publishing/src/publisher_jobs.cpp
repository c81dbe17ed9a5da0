// The job log of the publisher's titled jobs and the restart of the server's API.
#include <algorithm>
#include <ctime>

#include "kivoro/core/base/unicode.hpp"
#include "kivoro/publishing/publisher.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::core {

namespace {

// Uses the record's own clock when one is set, otherwise the system time. A negative reading
// becomes 0, because casting -1 to unsigned would give a huge timestamp.
std::uint64_t log_now(JobLogRecord& log) {
    std::int64_t t = log.clock ? log.clock() : static_cast<std::int64_t>(std::time(nullptr));
    return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// Takes no lock itself, so the caller must already hold log.lock. The pointer refers into the jobs
// vector: use it only under that same lock and before anything is added to the vector, which may
// move its elements. An unknown id gives nullptr.
PublishJob* find_job(JobLogRecord& log, std::uint64_t id) {
    for (auto& job : log.jobs)
        if (job.id == id) return &job;
    return nullptr;
}

}  // namespace

PublishJobLog make_job_log() { return std::make_shared<JobLogRecord>(); }

std::uint64_t start_job(const PublishJobLog& log, std::string title) {
    std::lock_guard lock(log->lock);
    PublishJob job;
    // Ids start at 1 and grow by one from the last entry, so new jobs must stay at the back for
    // ids to remain unique.
    job.id = log->jobs.empty() ? 1 : log->jobs.back().id + 1;
    job.title = std::move(title);
    job.started = log_now(*log);
    log->jobs.push_back(std::move(job));
    return log->jobs.back().id;
}

void append_job_line(const PublishJobLog& log, std::uint64_t id, const std::string& line) {
    std::lock_guard lock(log->lock);
    if (PublishJob* job = find_job(*log, id)) job->lines.push_back(line);
}

// The presence of failure decides the outcome, not its text: an empty string still marks the job
// Failed, and only nullopt marks it Done. A second call for the same id overwrites both state and
// end time.
void finish_job(const PublishJobLog& log, std::uint64_t id, std::optional<std::string> failure) {
    std::lock_guard lock(log->lock);
    PublishJob* job = find_job(*log, id);
    if (!job) return;
    job->state = failure ? JobState{JobState::Kind::Failed, std::move(*failure)} : JobState{JobState::Kind::Done, {}};
    job->ended = log_now(*log);
}

// Returns a copy made under the lock, so the caller can read it without locking but won't see
// later lines or state changes.
std::vector<PublishJob> job_log_snapshot(const PublishJobLog& log) {
    std::lock_guard lock(log->lock);
    return log->jobs;
}

// --- The API restart ------------------------------------------------------------------

std::string restart_command() {
    const std::string service = remote::shell_quote(api_service);
    // The sudo attempt runs only if the plain restart fails, and its exit status is then the one
    // reported. With -n, sudo fails at once instead of waiting for a password.
    return "systemctl restart " + service + " || sudo -n systemctl restart " + service;
}

// Builds a shell loop that exits 0 with the response on stdout at the first success, or exits 1
// with the last attempt's output on stderr. If attempt 0 fails at once, it sleeps 1 s; if it took
// 4 s, attempt 1 is overdue and starts without a sleep.
std::string health_probe_command() {
    const std::string url = remote::shell_quote(api_health_address);
    const std::string python = remote::shell_quote(
        "import sys,urllib.request;print(urllib.request.urlopen(sys.argv[1],timeout=4).read().decode())");
    // The loop runs on the server. Attempt i is due i seconds after the
    // start (so slow failures do not push the last ones past the cap), and
    // none starts 40 s after the start, so a hanging API gets the health
    // text instead of the command's time limit.
    return "i=0; out=; start=$(date +%s); while [ $i -lt 40 ] && [ $(( $(date +%s) - start )) -lt 40 ]; do "
           "if command -v curl >/dev/null 2>&1; then "
           "out=$(curl -fsS --max-time 4 " +
           url +
           " 2>&1) && { echo \"$out\"; exit 0; }; else "
           "out=$(python3 -c " +
           python + " " + url +
           " 2>&1) && { echo \"$out\"; exit 0; }; fi; "
           "i=$((i+1)); now=$(date +%s); if [ $i -lt 40 ] && [ $now -lt $((start + i)) ]; then "
           "sleep $((start + i - now)); fi; done; echo \"$out\" >&2; exit 1";
}

// Joins the words with single spaces, so multi-line command output fits in a one-line message:
// "a\n\n b" becomes "a b".
std::string summarize_output(std::string_view text) {
    std::string out, word;
    std::size_t pos = 0;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = unicode::next_code_point(text, pos);
        if (unicode::is_whitespace(cp)) flush();
        else word.append(text.substr(start, pos - start));
    }
    // The last word has no whitespace after it to trigger a flush.
    flush();
    if (unicode::code_point_count(out) > 300) {
        std::size_t p = 0;
        // Moves p to the byte offset just after the 300th code point, so the cut can't split a
        // multi-byte character.
        for (int i = 0; i < 300; ++i) unicode::next_code_point(out, p);
        out = out.substr(0, p) + "…";
    }
    return out;
}

Done restart_api(remote::FileStore& store, const StatusFn& progress) {
    auto say = [&](const std::string& line) {
        if (progress) progress(line);
    };
    say("Restarting " + std::string(api_service) + " on " + store.label() + "…");
    auto restarted = store.run(restart_command(), std::chrono::seconds(60));
    if (!restarted.ok()) return failed("Could not run the restart on the server: " + restarted.error().message);
    const auto& out = restarted.value();
    // A missing exit status also compares unequal to 0, so it counts as a failure and is reported
    // as "none".
    if (out.exit_status != 0u) {
        std::string code = out.exit_status ? std::to_string(*out.exit_status) : "none";
        std::string text = summarize_output(remote::command_output_text(out));
        if (text.empty()) return failed("The restart ended with exit code " + code + ".");
        return failed("The restart ended with exit code " + code + ": " + text);
    }
    say("Restart sent. Waiting for the API…");
    // The limit must stay above the probe's own 40 s window plus a last attempt of about 4 s, or
    // the run would be cut off before the loop can report its last error.
    auto probed = store.run(health_probe_command(), std::chrono::seconds(70));
    if (!probed.ok())
        return failed("The API restarted, but the server could not be asked whether it is back: " +
                      probed.error().message);
    if (probed.value().exit_status != 0u) {
        std::string text = summarize_output(remote::command_output_text(probed.value()));
        std::string detail = text.empty() ? "" : " (" + text + ")";
        return failed("The API restarted but did not answer /health within 40 s" + detail +
                      ". On the server, `journalctl -u " + std::string(api_service) + " -n 50` shows why.");
    }
    say("The API is back: " + summarize_output(probed.value().stdout_text));
    return done();
}

}  // namespace kivoro::core
