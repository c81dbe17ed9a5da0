// "Publish / bake all": the sources folder against the server, its plan and
// run, and the wait until the server's model list shows the result.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>

#include "kivoro/core/base/file_time.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/publishing/publisher.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::core {

namespace fs = std::filesystem;

namespace {

// Matches sources to published models without comparing every pair: the
// first key (in key order) for each lower-cased source name and display name.
class SourceMatcher {
public:
    // try_emplace leaves an existing slot alone, so when two models share a lower-cased name the
    // one met first in the map stays. The indexes hold pointers to the map's own keys, not copies,
    // so the map must outlive the matcher and keep its entries while it is in use.
    explicit SourceMatcher(const PublishedModels& models) {
        for (const auto& [key, entry] : models) {
            by_source_.try_emplace(ascii_lower(entry.sourceName), &key);
            by_stem_.try_emplace(ascii_lower(entry.displayName), &key);
        }
    }
    // The key of the first model the file stands for, or null.
    const std::string* find(const fs::path& source) const {
        // The whole file name is looked up among the source names and the stem among the display
        // names, both folded the same way as in the constructor. "Hall.KSKP" is therefore tried as
        // "hall.kskp" and as "hall".
        std::string name = ascii_lower(utf8_lossy(path_text(source.filename())));
        std::string stem = ascii_lower(file_stem_text(source));
        const std::string* a = lookup(by_source_, name);
        const std::string* b = lookup(by_stem_, stem);
        // The two indexes can name different models. The smaller key wins, which is what a walk
        // through the map in key order would have found first: with "b" by source name and "a" by
        // display name, the result is "a".
        if (!a) return b;
        if (!b) return a;
        return *a < *b ? a : b;
    }

private:
    using Index = std::unordered_map<std::string, const std::string*>;
    // Null means no entry, which find relies on to fall back to the other index.
    static const std::string* lookup(const Index& index, const std::string& k) {
        auto it = index.find(k);
        return it == index.end() ? nullptr : it->second;
    }
    Index by_source_, by_stem_;
};

}  // namespace

// Fetches the published list from the server and hands it to scan_sources_against. A failed
// listing ends the scan before the sources folder is opened, because without that list no source
// could be given a state.
Publish<std::vector<SourceModel>> scan_sources(const PublisherSettings& settings, const PublishServer& server,
                                               bool hash) {
    auto published = list_published_models(*server.store, server.models_folder, false);
    if (!published.ok()) return published.error();
    return scan_sources_against(settings, published.value(), hash);
}

// Reads one folder level, without descending, and gives each source file its size, time and state
// against the published models. An error on opening the folder or on reading an entry's size or
// time fails the whole scan, so a caller never gets a partial list that looks complete. The result
// is sorted by lower-cased file name.
Publish<std::vector<SourceModel>> scan_sources_against(const PublisherSettings& settings,
                                                       const PublishedModels& published, bool hash) {
    std::vector<SourceModel> sources;
    std::error_code ec;
    fs::directory_iterator it(utf8_path(settings.sources_root), ec);
    if (ec) return PublishError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // Built once for the whole scan, so each file costs two hash lookups instead of a pass over
    // all the models.
    SourceMatcher matcher(published);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return PublishError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
        const fs::path path = it->path();
        std::string name = utf8_lossy(path_text(path.filename()));
        auto dot = name.rfind('.');
        // The extension is what follows the last dot, in any case: "a.b.KSKP" is taken. A dot at
        // position 0 is refused, so a file called just ".kskp" is not a model.
        if (dot == std::string::npos || dot == 0 || ascii_lower(name.substr(dot + 1)) != "kskp") continue;
        SourceModel s;
        s.path = path;
        s.file_name = name;
        // Taken by its name alone: a folder of such a name has no size of its own.
        const fs::file_status status = it->status(ec);
        if (ec) return PublishError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
        s.size = fs::is_directory(status) ? 0 : fs::file_size(path, ec);
        if (ec) return PublishError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
        auto written = fs::last_write_time(path, ec);
        if (ec) return PublishError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
        // Brought to Unix seconds so that it can be compared with publishedAtUnix below.
        s.modified = unix_seconds(written);
        // A file that matches no published model keeps the default state and gets no code.
        if (const std::string* key = matcher.find(path)) {
            const ManifestEntry& m = published.at(*key);
            // Decided without reading the file: the byte count must match and the publish must not
            // be older than the last write. With equal sizes and a publish at 1000, a file written
            // at 1000 is Published and one written at 1001 is Changed, even if its content is the
            // same.
            bool same = m.bytes == s.size && m.publishedAtUnix >= s.modified;
            s.state = {same ? SourceState::Kind::Published : SourceState::Kind::Changed, m.code};
        }
        // Hashing reads the file's content, so it is done only on request. A file that cannot be
        // hashed stays in the list without a new sha256 value and does not fail the scan.
        if (hash) {
            if (auto digest = sha256_file(path)) s.sha256 = std::move(digest.value());
        }
        sources.push_back(std::move(s));
    }
    // The sort key is computed once for each source rather than in every comparison. The models
    // are moved into the pairs and back, and the stable sort keeps names that differ only in case
    // in the order the folder gave them.
    std::vector<std::pair<std::string, SourceModel>> keyed;
    keyed.reserve(sources.size());
    for (auto& s : sources) keyed.emplace_back(unicode::to_lower(s.file_name), std::move(s));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Only moved-from elements are left here; they must go before the sorted ones are put back.
    sources.clear();
    for (auto& [k, s] : keyed) sources.push_back(std::move(s));
    return sources;
}

namespace {

// Whether server_config.json's modelCodes holds the code (in any form that normalises to it).
bool code_registered(const ServerConfig& config, const std::string& code) {
    if (!strict_json::of_kind(&config, strict_json::Value::Kind::Object)) return true;  // nothing could repair it
    const auto* codes = strict_json::member(config, "modelCodes", strict_json::Value::Kind::Object);
    // With no modelCodes object nothing is registered yet, so every code asked for counts as left
    // out.
    if (!codes) return false;
    return std::any_of(codes->members.begin(), codes->members.end(), [&](const strict_json::Member& m) {
        // The raw key is compared as well, so a key that parse_job_code rejects can still match a
        // code spelled exactly like it.
        auto normal = parse_job_code(m.key);
        return m.key == code || (normal && *normal == code);
    });
}

}  // namespace

// Without a server config there is nothing to check codes against: Published sources count as
// registered and the plan gets no Register items.
std::vector<PlanItem> plan_publish_all(const PublisherSettings& settings, const std::vector<SourceModel>& sources,
                                       const PublishedModels& published) {
    return plan_publish_all(settings, sources, published, nullptr);
}

// Turns the scan into an ordered list of work: publishes in source order, then codes to register,
// then bakes, then archive moves. A Published source is left alone, apart from an archive move
// when an archive folder is set, unless the config lacks its code. A published model that no
// source in the plan covers is checked for a missing bake and a missing code.
std::vector<PlanItem> plan_publish_all(const PublisherSettings& settings, const std::vector<SourceModel>& sources,
                                       const PublishedModels& published, const ServerConfig* config) {
    std::vector<PlanItem> plan, bakes, archives;
    // Keys of the models that a PublishAndBake item will renew. The second loop skips them, as the
    // publish already bakes and registers them.
    std::vector<const std::string*> remembered;
    // Codes that some item of this plan will register. Models can share a code, and this set keeps
    // it from being registered twice.
    std::set<std::string> registering;
    // An archive setting of blanks counts as not set.
    const bool archive_set = !unicode::trim(settings.archive_root).empty();
    SourceMatcher matcher(published);
    for (const auto& s : sources) {
        // A published source whose code a failed registration left out of
        // the access list is published again, which registers it.
        const bool registered = !config || code_registered(*config, s.state.code);
        if (s.state.kind == SourceState::Kind::Published && registered) {
            if (archive_set) archives.push_back({PlanItem::Kind::Archive, s.path, s.file_name, {}});
            continue;
        }
        plan.push_back({PlanItem::Kind::PublishAndBake, s.path, s.file_name, {}});
        // A source that matches no published model has no key to remember, since it is not in the
        // list the second loop walks.
        if (const std::string* key = matcher.find(s.path)) remembered.push_back(key);
        registering.insert(s.state.code);  // the publish registers it
    }
    // Ordered by the text of the keys, not by their addresses. The binary search below needs the
    // same comparison, or it would miss entries.
    std::sort(remembered.begin(), remembered.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const auto& [key, entry] : published) {
        bool skip = std::binary_search(remembered.begin(), remembered.end(), &key,
                                       [](auto* a, auto* b) { return *a < *b; });
        // Bakes are collected apart, because this same loop is still adding Register items to the
        // plan and those must come before them.
        if (!skip && needs_bake(entry)) bakes.push_back({PlanItem::Kind::Bake, {}, {}, key});
        // A model with no source to publish again: its code alone, once.
        if (!skip && config && !code_registered(*config, entry.code) && registering.insert(entry.code).second)
            plan.push_back({PlanItem::Kind::Register, {}, {}, key});
    }
    // Appended last so that the archive moves, which take files out of the sources folder, come
    // after the publish items that read from it.
    plan.insert(plan.end(), bakes.begin(), bakes.end());
    plan.insert(plan.end(), archives.begin(), archives.end());
    return plan;
}

namespace {

// The PublishOps that does the real work on the server. run_publish_plan sees only the interface,
// so the order of the plan and the handling of failures stay out of this class.
class ServerOps final : public PublishOps {
public:
    ServerOps(PublisherSettings settings, PublishServer server)
        : settings_(std::move(settings)), server_(std::move(server)) {}

    // Reads the identity from the file, publishes under it, then bakes from the same local file.
    // The first failing step ends the call. If the bake fails, the publish before it is not undone
    // here, but the item still counts as failed and its source is not archived.
    Publish<ListingTarget> publish_and_bake(const fs::path& source, const StatusFn& status) override {
        // The status function may be empty, and calling an empty std::function throws, hence the
        // test before each direct call.
        if (status) status("Reading the model identity…");
        auto identity = read_model_identity(source);
        if (!identity) return PublishError::message(identity.error().message);
        auto published = publish_model(settings_, server_, source, identity.value(), status);
        if (!published.ok()) return published.error();
        if (status) status("Baking the portable model for Web / iOS / Android…");
        // The key is built from what was actually published, not from the file name, as the bake
        // and the later listing check both look the model up by it.
        const std::string key = model_key(published.value().code, published.value().entry.displayName);
        auto baked = bake_model(server_, key, source, status);
        if (!baked.ok()) return baked.error();
        // The two hashes are what wait_for_listing later compares with the server's list: the
        // model itself first, then its baked copy.
        return ListingTarget{key, published.value().entry.sha256, baked.value().bakedSha256};
    }

    // Bakes a model that is already published, with no local source to give to bake_model.
    Publish<ListingTarget> bake(const std::string& key, const StatusFn& status) override {
        auto baked = bake_model(server_, key, std::nullopt, status);
        if (!baked.ok()) return baked.error();
        std::string hash = baked.value().sha256;
        // An entry can come without a hash. It is then taken from the stored file, because an
        // empty hash in the target would not match a listed model that has one.
        if (hash.empty()) {
            auto h = server_.store->sha256(remote::join_remote_path(server_.models_folder, baked.value().file));
            if (!h.ok()) return PublishError::io(h.error().message);
            hash = h.value();
        }
        return ListingTarget{key, hash, baked.value().bakedSha256};
    }

    ArchiveOutcome archive(const fs::path& source, const StatusFn&) override {
        return archive_published_source(settings_, server_, source);
    }

    PublishStatus register_code(const std::string& key, const StatusFn& status) override {
        if (status) status("Registering the job code…");
        return register_published_code(server_, key);
    }

private:
    // Held by value, so the object does not depend on the caller's settings or server staying
    // alive.
    PublisherSettings settings_;
    PublishServer server_;
};

}  // namespace

std::unique_ptr<PublishOps> server_publish_ops(PublisherSettings settings, PublishServer server) {
    return std::make_unique<ServerOps>(std::move(settings), std::move(server));
}

// Runs the archive step for one source and records how it ended. A failed move goes to
// archive_failures and not to failures, since the model itself is already published. A file that
// stays is only reported, with its reason, and counts as neither moved nor failed.
void archive_after_publish(PublishOps& ops, const fs::path& source, const std::string& file_name, PlanOutcome& outcome,
                           const StatusFn& status) {
    // Captures the caller's status by reference, so it is valid only during this call.
    StatusFn indented = [&](const std::string& line) {
        if (status) status("      " + line);
    };
    ArchiveOutcome a = ops.archive(source, indented);
    switch (a.kind) {
    case ArchiveOutcome::Kind::Moved:
        indented("Moved " + file_name + " to the archive: " + utf8_lossy(path_text(a.moved_to)));
        outcome.archived.push_back(a.moved_to);
        break;
    case ArchiveOutcome::Kind::Stays: indented(file_name + " stays in the sources folder: " + a.reason + "."); break;
    case ArchiveOutcome::Kind::MoveFailed:
        indented("FAILED to move " + file_name + " to the archive: " + a.error.display());
        outcome.archive_failures.emplace_back(file_name, a.error.display());
        break;
    }
}

// Works through the plan in order and never stops early: a failed item is recorded and the next
// one starts. Only items that published or baked add to done, which holds the targets for the
// listing check; registered codes are kept apart because they have no hashes to confirm.
PlanOutcome run_publish_plan(const std::vector<PlanItem>& plan, PublishOps& ops, const StatusFn& status) {
    PlanOutcome outcome;
    auto say = [&](const std::string& line) {
        if (status) status(line);
    };
    StatusFn indented = [&](const std::string& line) { say("      " + line); };
    const std::size_t n = plan.size();
    for (std::size_t i = 0; i < n; ++i) {
        const PlanItem& item = plan[i];
        // The title names the item both in the progress line and in the list of failures, so the
        // two can be matched.
        std::string title = item.kind == PlanItem::Kind::PublishAndBake ? "Publish and bake " + item.file_name
                            : item.kind == PlanItem::Kind::Bake         ? "Bake " + item.key
                            : item.kind == PlanItem::Kind::Register     ? "Register the job code of " + item.key
                                                                        : "Move " + item.file_name + " to the archive";
        say("[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + title);
        bool archive = item.kind == PlanItem::Kind::Archive;
        if (item.kind == PlanItem::Kind::Register) {
            if (auto registered = ops.register_code(item.key, indented); !registered.ok()) {
                indented("FAILED: " + registered.error().display());
                outcome.failures.emplace_back(title, registered.error().display());
            } else {
                outcome.registered.push_back(item.key);
            }
            // A registration has no file to archive and no listing target, so the rest of the loop
            // does not apply.
            continue;
        }
        if (!archive) {
            auto result = item.kind == PlanItem::Kind::PublishAndBake ? ops.publish_and_bake(item.path, indented)
                                                                      : ops.bake(item.key, indented);
            if (!result.ok()) {
                indented("FAILED: " + result.error().display());
                outcome.failures.emplace_back(title, result.error().display());
                // Skips the archive step, so a source whose publish or bake failed stays in the
                // sources folder for another run.
                continue;
            }
            outcome.done.push_back(result.value());
            // A publish is followed by the archive step at once; a bake has no source path to
            // move.
            archive = item.kind == PlanItem::Kind::PublishAndBake;
        }
        if (archive) archive_after_publish(ops, item.path, item.file_name, outcome, status);
    }
    // Archive moves are not counted. Two publishes, one registration and one failed bake give "3
    // done, 1 failed."
    say(std::to_string(outcome.done.size() + outcome.registered.size()) + " done, " +
        std::to_string(outcome.failures.size()) + " failed.");
    return outcome;
}

// The failures of a run as one line, or none when nothing failed. Publish failures and archive
// failures are counted apart: one failure beside three done items begins "1 of 4 failed."
std::optional<std::string> batch_summary_text(const PlanOutcome& o) {
    // Joins the pairs as "name: error; name: error" and works for both failure lists.
    auto pairs = [](const auto& list) {
        std::string out;
        for (const auto& [a, b] : list) out += (out.empty() ? "" : "; ") + a + ": " + b;
        return out;
    };
    std::vector<std::string> parts;
    if (!o.failures.empty())
        parts.push_back(std::to_string(o.failures.size()) + " of " +
                        std::to_string(o.failures.size() + o.done.size() + o.registered.size()) + " failed. " +
                        pairs(o.failures));
    if (!o.archive_failures.empty())
        parts.push_back(std::to_string(o.archive_failures.size()) + " could not be moved to the archive. " +
                        pairs(o.archive_failures));
    if (parts.empty()) return std::nullopt;
    // At most two parts can exist, one for each list, so no general join is needed.
    return parts.size() == 1 ? parts[0] : parts[0] + " " + parts[1];
}

// --- The server's model list ---------------------------------------------------------

std::chrono::milliseconds plan_listing_limit(std::size_t targets) {
    // 90 seconds plus 20 for each model, with the number of models capped at 30: one model gives
    // 110 seconds, and 30 or more give 690.
    return std::chrono::seconds(90 + 20 * static_cast<std::int64_t>(std::min<std::size_t>(targets, 30)));
}

// Asks for the server's model list again and again until a single answer shows every target with
// the expected hashes. A refused session or a missing library ends the wait at once, because
// asking again would not change it; other errors are retried until the limit. The list is fetched
// at least once, even with a limit of zero.
Done wait_for_listing(const ManifestFetch& fetch, const std::vector<ListingTarget>& targets,
                      std::chrono::milliseconds limit, std::chrono::milliseconds interval, const StatusFn& status,
                      const ListingClock& clock) {
    auto say = [&](const std::string& line) {
        if (status) status(line);
    };
    const std::string lead = "Published to Calvorin Models, but ";
    // clock.now must be set, while clock.sleep may be empty.
    const auto deadline = clock.now() + limit;
    const bool portable = std::any_of(targets.begin(), targets.end(), [](auto& t) { return !t.baked_sha256.empty(); });
    // The reason the latest round was not enough. Each round replaces it, so the final message
    // tells the last state seen and not an old one.
    std::string pending;
    for (bool first = true;; first = false) {
        auto got = fetch();
        if (!got.ok()) {
            const LibraryError& error = got.error();
            if (error.kind == LibraryFailureKind::SessionRejected)
                return failed(
                    lead + "the server refused this sign-in when asked to confirm it. Sign in again and use Rescan.");
            if (error.kind == LibraryFailureKind::NoLibrary)
                return failed(lead +
                              "the server answered 404 for the model list: it is still running the old API. Restart "
                              "calvorin-kivoro-api on the server so it loads server.py and calvorin_models.py.");
            pending = "the server could not be asked (" + error.message + ").";
        } else {
            const Manifest& manifest = got.value();
            // Each target adds at most one problem, the first that applies: not listed, wrong
            // model hash, or missing baked copy. Hashes are compared in lower case, so the case of
            // the hex digits does not matter, and a target without a baked hash is not checked for
            // a baked copy.
            std::vector<std::string> problems;
            for (const auto& t : targets) {
                auto it = manifest.models.find(t.key);
                if (it == manifest.models.end()) problems.push_back("the server has not listed " + t.key + " yet.");
                else if (ascii_lower(it->second.sha256) != ascii_lower(t.sha256))
                    problems.push_back("the server still lists an older copy of " + t.key + ".");
                else if (!t.baked_sha256.empty() &&
                         (it->second.bakedFile.empty() ||
                          ascii_lower(it->second.bakedSha256) != ascii_lower(t.baked_sha256)))
                    problems.push_back("the server lists " + t.key + " but not its web / phone copy yet.");
            }
            if (problems.empty()) {
                std::string what = targets.size() == 1 ? targets[0].key
                                                       : "all " + std::to_string(targets.size()) + " models";
                say("Confirmed: the server lists " + what + " for Windows" + (portable ? ", the web and phones" : "") +
                    ".");
                return done();
            }
            pending.clear();
            // Only three problems are spelled out to keep the message short: with five, the text
            // ends in "And 2 more."
            for (std::size_t i = 0; i < problems.size() && i < 3; ++i) pending += (i ? " " : "") + problems[i];
            if (problems.size() > 3) pending += " And " + std::to_string(problems.size() - 3) + " more.";
        }
        // Tested after the fetch, so an answer that arrives late can still confirm the models. The
        // pause is not shortened to fit, so the wait can run past the limit by about one interval.
        if (clock.now() >= deadline) break;
        // Said once, and only when the first answer did not already confirm everything.
        if (first) say("Waiting for the server to list it…");
        // A clock with its own sleep lets the caller run the wait without real pauses.
        if (clock.sleep) clock.sleep(interval);
        else std::this_thread::sleep_for(interval);
    }
    return failed(
        lead + pending +
        " It lists a file a few seconds after it stops changing. If this stays, restart the API (Restart API) "
        "and check that it reads the Calvorin Models folder this Publisher is logged in to.");
}

// The same wait for a single model; an empty baked_sha256 leaves out the check of the baked copy.
Done wait_for_model_listing(const ManifestFetch& fetch, const std::string& key, const std::string& sha256,
                            const std::string& baked_sha256, std::chrono::milliseconds limit,
                            std::chrono::milliseconds interval, const StatusFn& status, const ListingClock& clock) {
    return wait_for_listing(fetch, {ListingTarget{key, sha256, baked_sha256}}, limit, interval, status, clock);
}

}  // namespace kivoro::core
