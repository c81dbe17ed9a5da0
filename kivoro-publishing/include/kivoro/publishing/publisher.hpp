// Publishing over the company server's store: the published models, publish,
// bake, archive and unpublish of one model, "Publish / bake all" with its
// plan, the job log, the API restart and the wait for the server's model
// list. Plain functions run on a publisher job's worker thread; progress goes
// out as lines through a StatusFn; failures are PublishError values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/core/account/library.hpp"
#include "kivoro/core/base/result.hpp"
#include "kivoro/publishing/server_config.hpp"
#include "kivoro/core/sketchup/identity.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::core {

using StatusFn = std::function<void(const std::string& line)>;

// --- Published models -------------------------------------------------------------

// CODE/STEM -> the entry; ordered by the key's bytes.
using PublishedModels = std::map<std::string, ManifestEntry>;

std::string model_key(std::string_view code, std::string_view name);
// Code and model name, or "{} is not a model.".
Publish<std::pair<std::string, std::string>> parse_model_key(std::string_view key);
// Every code folder of the models folder; a missing folder lists nothing.
Publish<PublishedModels> list_published_models(remote::FileStore& store, const std::string& models_folder, bool hash);
// The folders of one code, in any letter case.
Publish<PublishedModels> list_code_models(remote::FileStore& store, const std::string& models_folder,
                                          std::string_view code, bool hash);
// Adds the models of one code folder; `folder_name` is its name as listed.
PublishStatus list_code_folder(remote::FileStore& store, std::string_view code, const std::string& folder_path,
                               std::string_view folder_name, bool hash, PublishedModels& into);
bool needs_bake(const ManifestEntry& entry);
// The first model (key order) whose sourceName is the file's name or whose
// displayName is its stem, ASCII letter case ignored.
const ManifestEntry* find_published_for_source(const PublishedModels& models, const std::filesystem::path& source);

// The Access tab's code rows: the modelCodes entries, then published codes not among them.
std::vector<ModelCodeRow> model_code_rows(const ServerConfig& config, const PublishedModels& published);

// --- One model --------------------------------------------------------------------------

std::vector<std::string> check_model_identity(const SketchUpIdentity& identity);
// "{label} {pct}%  ({done} of {total})" in steps of 10 %.
std::function<void(std::uint64_t, std::uint64_t)> transfer_status(StatusFn status, std::string label);

struct PublishedModel {
    std::string code;
    ManifestEntry entry;
};
// Uploads "STEM.kskp.new", verifies it, archives a copy of what it replaces
// and the old portable model, renames it over the published file and
// registers the code. A failure before the rename leaves the old version
// published; a same-hash source gives the server's copy its time.
Publish<PublishedModel> publish_model(const PublisherSettings& settings, const PublishServer& server,
                                      const std::filesystem::path& source, const SketchUpIdentity& identity,
                                      const StatusFn& status);
// Bakes the portable model from `local_source`, or from the published file fetched first.
Publish<ManifestEntry> bake_model(const PublishServer& server, std::string_view key,
                                  const std::optional<std::filesystem::path>& local_source, const StatusFn& status);

// --- Archive and unpublish --------------------------------------------------------------

// Moves a server file into MODELS/_archive/CODE as "{stem}-{secs}.{ext}"; nothing there: done.
PublishStatus archive_on_server(const PublishServer& server, std::string_view code, const std::string& path);
// The same by a copy on the server: the file stays where it is.
PublishStatus archive_copy_on_server(const PublishServer& server, std::string_view code, const std::string& path);
// Moves a local file into the archive folder under a free name; never replaces a file.
Publish<std::filesystem::path> archive_source(const std::filesystem::path& archive_folder,
                                              const std::filesystem::path& source);
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
Publish<std::filesystem::path> archive_source_now(const PublisherSettings& settings,
                                                  const std::filesystem::path& source);

struct ArchiveOutcome {
    enum class Kind { Moved, Stays, MoveFailed };
    Kind kind = Kind::Stays;
    std::filesystem::path moved_to;  // Moved
    std::string reason;              // Stays: a lower-case fragment
    PublishError error;              // MoveFailed
};
ArchiveOutcome archive_published_source(const PublisherSettings& settings, const PublishServer& server,
                                        const std::filesystem::path& source);
// Archives both files and unregisters a code left without models; run again
// after a cut, it finishes an orphan portable model or registration.
PublishStatus unpublish_model(const PublishServer& server, std::string_view key);
// Registers the code of the published model `key` (CODE/NAME) in the access
// list, as a publish does; a code already there is left as it is.
PublishStatus register_published_code(const PublishServer& server, std::string_view key);

// --- Publish / bake all -----------------------------------------------------------------

struct SourceState {
    enum class Kind { NotPublished, Published, Changed };
    Kind kind = Kind::NotPublished;
    std::string code;  // Published, Changed: the matched model's code
    bool operator==(const SourceState&) const = default;
};
struct SourceModel {
    SourceState state;
    std::filesystem::path path;
    std::string file_name;
    std::optional<std::string> sha256;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};
struct PlanItem {
    enum class Kind { PublishAndBake, Bake, Archive, Register };
    Kind kind = Kind::PublishAndBake;
    std::filesystem::path path;  // PublishAndBake, Archive
    std::string file_name;       // PublishAndBake, Archive
    std::string key;             // Bake, Register (a published model whose code is not in the access list)
    bool operator==(const PlanItem&) const = default;
};
struct ListingTarget {
    std::string key;
    std::string sha256;
    std::string baked_sha256;  // empty: no portable copy expected
    bool operator==(const ListingTarget&) const = default;
};
struct PlanOutcome {
    std::vector<ListingTarget> done;
    std::vector<std::string> registered;                        // models whose code was registered alone
    std::vector<std::pair<std::string, std::string>> failures;  // title, error text
    std::vector<std::filesystem::path> archived;
    std::vector<std::pair<std::string, std::string>> archive_failures;  // file name, error text
};

class PublishOps {
public:
    virtual ~PublishOps() = default;
    virtual Publish<ListingTarget> publish_and_bake(const std::filesystem::path& source, const StatusFn& status) = 0;
    virtual Publish<ListingTarget> bake(const std::string& key, const StatusFn& status) = 0;
    virtual ArchiveOutcome archive(const std::filesystem::path& source, const StatusFn& status) = 0;
    // Registers the code of the published model `key` in the access list.
    virtual PublishStatus register_code(const std::string& key, const StatusFn& status) {
        (void)status;
        return PublishError::message("Could not register the code of " + key + ": this publisher cannot.");
    }
};
// The one implementation: the job's settings and server.
std::unique_ptr<PublishOps> server_publish_ops(PublisherSettings settings, PublishServer server);

Publish<std::vector<SourceModel>> scan_sources(const PublisherSettings& settings, const PublishServer& server,
                                               bool hash);
// The same over a listing already taken.
Publish<std::vector<SourceModel>> scan_sources_against(const PublisherSettings& settings,
                                                       const PublishedModels& published, bool hash);
std::vector<PlanItem> plan_publish_all(const PublisherSettings& settings, const std::vector<SourceModel>& sources,
                                       const PublishedModels& published);
// The same, and with `config` a failed registration is repaired: a published
// source whose code it does not register is published again, and a published
// model without such a source has its code registered.
std::vector<PlanItem> plan_publish_all(const PublisherSettings& settings, const std::vector<SourceModel>& sources,
                                       const PublishedModels& published, const ServerConfig* config);
PlanOutcome run_publish_plan(const std::vector<PlanItem>& plan, PublishOps& ops, const StatusFn& status);
void archive_after_publish(PublishOps& ops, const std::filesystem::path& source, const std::string& file_name,
                           PlanOutcome& outcome, const StatusFn& status);
std::optional<std::string> batch_summary_text(const PlanOutcome& outcome);

// --- The server's model list -----------------------------------------------------------

using ManifestFetch = std::function<LibraryResult<Manifest>()>;
// The clock of a wait; tests give their own.
struct ListingClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};
// Done when the list shows every target; else fails with what it does not show yet.
Done wait_for_listing(const ManifestFetch& fetch, const std::vector<ListingTarget>& targets,
                      std::chrono::milliseconds limit, std::chrono::milliseconds interval, const StatusFn& status,
                      const ListingClock& clock = {});
Done wait_for_model_listing(const ManifestFetch& fetch, const std::string& key, const std::string& sha256,
                            const std::string& baked_sha256, std::chrono::milliseconds limit,
                            std::chrono::milliseconds interval, const StatusFn& status, const ListingClock& clock = {});
// The time limit the jobs give a plan run of n targets: 90 + 20 x min(n, 30) s.
std::chrono::milliseconds plan_listing_limit(std::size_t targets);

// --- The job log ---------------------------------------------------------------------

struct JobState {
// GCC 12 takes these scoped names, only ever named qualified, for shadows of the namespace's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Kind { Running, Done, Failed };
#pragma GCC diagnostic pop
    Kind kind = Kind::Running;
    std::string message;  // Failed
    bool operator==(const JobState&) const = default;
};
// A job's lines, read like a vector. Snapshots of the log share them with
// the log, so taking one copies no text; the log copies them only when it
// adds a line while a snapshot still holds them.
class JobLines {
public:
    using const_iterator = std::vector<std::string>::const_iterator;
    using value_type = std::string;
    JobLines() = default;
    JobLines(std::initializer_list<std::string> lines) : lines_(std::make_shared<std::vector<std::string>>(lines)) {}
    const std::vector<std::string>& items() const { return lines_ ? *lines_ : empty_lines(); }
    operator const std::vector<std::string>&() const { return items(); }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const std::string& front() const { return items().front(); }
    const std::string& back() const { return items().back(); }
    const std::string& operator[](std::size_t i) const { return items()[i]; }
    bool operator==(const JobLines& other) const { return items() == other.items(); }
    bool operator==(const std::vector<std::string>& other) const { return items() == other; }
    // Only under the log's lock, which every copy of the lines is taken under.
    void push_back(const std::string& line) {
        if (!lines_) lines_ = std::make_shared<std::vector<std::string>>();
        else if (lines_.use_count() > 1) lines_ = std::make_shared<std::vector<std::string>>(*lines_);
        lines_->push_back(line);
    }

private:
    static const std::vector<std::string>& empty_lines() {
        static const std::vector<std::string> none;
        return none;
    }
    std::shared_ptr<std::vector<std::string>> lines_;
};

struct PublishJob {
    std::uint64_t id = 0;
    std::string title;
    std::uint64_t started = 0;
    JobState state;
    JobLines lines;
    std::optional<std::uint64_t> ended;
    bool operator==(const PublishJob&) const = default;
};
struct JobLogRecord {
    std::mutex lock;
    std::vector<PublishJob> jobs;
    std::function<std::int64_t()> clock;  // Unix seconds; empty: the system clock
};
using PublishJobLog = std::shared_ptr<JobLogRecord>;

PublishJobLog make_job_log();
std::uint64_t start_job(const PublishJobLog& log, std::string title);
void append_job_line(const PublishJobLog& log, std::uint64_t id, const std::string& line);
// Success when `failure` is none.
void finish_job(const PublishJobLog& log, std::uint64_t id, std::optional<std::string> failure);
std::vector<PublishJob> job_log_snapshot(const PublishJobLog& log);

// --- The server's API ------------------------------------------------------------------

inline constexpr std::string_view api_service = "calvorin-kivoro-api";
inline constexpr std::string_view api_health_address = "http://127.0.0.1:8765/health";
std::string restart_command();
std::string health_probe_command();
// White space runs made one blank; over 300 characters cut with "…".
std::string summarize_output(std::string_view text);
// Restarts the API and waits on the server for /health; fails with the sentence.
Done restart_api(remote::FileStore& store, const StatusFn& progress);

}  // namespace kivoro::core
