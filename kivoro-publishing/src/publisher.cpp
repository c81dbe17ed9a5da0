/*
 * Publishes models to a remote file store, bakes portable copies of them, and archives or
 * unpublishes them. The store is the record: each operation lists the models folder afresh and
 * pairs "name.kskp" with "name.kmodel" by name, while server_config.json holds the registered
 * codes. New files go up under a ".new" name with that name's lock held, are checked by SHA-256
 * and are then renamed into place, so readers of the final name do not meet a half-sent file.
 * Replaced versions go to the archive first. The first failing step ends an operation and returns
 * its error.
 */
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/publisher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/file_time.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/publishing/proc.hpp"
#include "kivoro/core/sketchup/loading.hpp"
#include "kivoro/remote/local_files.hpp"
#include "kivoro/remote/store_paths.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::core {

namespace fs = std::filesystem;

namespace {

// Bytes that are not valid text are replaced here, so the result suits messages and comparisons;
// archive_source checks for such a replacement before it uses the extension.
std::string name_text(const fs::path& p) { return utf8_lossy(path_text(p.filename())); }

// Text after the last "." of a name (a leading "." starts none); none without one.
std::optional<std::string> extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // "model." gives an empty text rather than none, so a caller that needs a real extension has
    // to test for both.
    return std::string(name.substr(dot + 1));
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string mb(std::uint64_t bytes) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

PublishError io(const remote::StoreError& e) { return PublishError::io(e.message); }

remote::TransferProgress transfer(const StatusFn& status, std::string label) {
    remote::TransferProgress t;
    t.progress = transfer_status(status, std::move(label));
    return t;
}

// The code folder's real name in MODELS for a code: a folder of that code in
// any letter case, else the code itself.
Publish<std::string> code_folder_name(remote::FileStore& store, const std::string& models, const std::string& code) {
    auto listing = store.list(models);
    if (!listing.ok()) {
        // Without a models folder nothing has been published yet; the code itself then names the
        // folder that publish_model makes.
        if (listing.error().kind == remote::ErrorKind::NotFound) return code;
        return io(listing.error());
    }
    // An exact match is looked for in the whole list first, so a folder in another letter case is
    // taken when no exact one exists. `code` has to be in the form parse_job_code returns, because
    // the second pass compares with that.
    for (const auto& e : listing.value())
        if (e.is_dir && e.name == code) return e.name;
    for (const auto& e : listing.value())
        if (e.is_dir && parse_job_code(e.name) == code) return e.name;
    return code;
}

}  // namespace

// --- Published models -------------------------------------------------------------

std::string model_key(std::string_view code, std::string_view name) {
    // The key of PublishedModels, taken apart again by parse_model_key; neither half may contain a
    // slash.
    return std::string(code) + "/" + std::string(name);
}

Publish<std::pair<std::string, std::string>> parse_model_key(std::string_view key) {
    auto slash = key.find('/');
    // Accepts exactly one slash with text on both sides: "12345AB/House" passes, while "/House",
    // "12345AB/" and "a/b/c" are refused.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size() ||
        key.find('/', slash + 1) != std::string_view::npos)
        return PublishError::message(std::string(key) + " is not a model.");
    return std::pair{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

// Adds the models of one code's folder to `into`, keeping what is already there. `code` forms the
// keys, while `folder_name`, the folder's real spelling, forms the paths. With `hash` set the
// store is asked for the digests; one that cannot be had stays empty and does not fail the
// listing.
PublishStatus list_code_folder(remote::FileStore& store, std::string_view code, const std::string& folder_path,
                               std::string_view folder_name, bool hash, PublishedModels& into) {
    auto listing = store.list(folder_path);
    if (!listing.ok()) {
        if (listing.error().kind == remote::ErrorKind::NotFound) return publish_ok();
        return io(listing.error());
    }
    const auto& entries = listing.value();
    for (const auto& e : entries) {
        // Empty files and names starting with "." or "~" are not models; publishable_name refuses
        // such names so that a published model cannot vanish here.
        if (e.is_dir || e.size == 0 || e.name.empty() || e.name[0] == '.' || e.name[0] == '~') continue;
        auto ext = extension_of(e.name);
        // An upload in progress, "House.kskp.new", has the extension "new" and so stays out of the
        // list.
        if (!ext || !equals_ignore_ascii_case(*ext, "kskp")) continue;
        // Cuts the five characters of ".kskp" in whatever letter case. The test above guarantees a
        // dot that is not the first character, so the stem is not empty.
        std::string stem = e.name.substr(0, e.name.size() - 5);
        ManifestEntry m;
        m.code = std::string(code);
        m.displayName = stem;
        // Relative to the models folder; users of the entry join it to that folder again.
        m.file = std::string(folder_name) + "/" + e.name;
        m.bytes = e.size;
        m.publishedAtUnix = static_cast<std::int64_t>(e.modified);
        m.sourceName = e.name;
        const std::string baked_name = stem + ".kmodel";
        // The baked partner has the same stem, compared without regard to ASCII case, and must not
        // be empty. The first match wins.
        for (const auto& b : entries)
            if (!b.is_dir && b.size > 0 && equals_ignore_ascii_case(b.name, baked_name)) {
                m.bakedFile = std::string(folder_name) + "/" + b.name;
                m.bakedBytes = b.size;
                m.bakedAtUnix = static_cast<std::int64_t>(b.modified);
                if (hash)
                    if (auto h = store.sha256(remote::join_remote_path(folder_path, b.name)); h.ok())
                        m.bakedSha256 = h.value();
                break;
            }
        if (hash)
            if (auto h = store.sha256(remote::join_remote_path(folder_path, e.name)); h.ok()) m.sha256 = h.value();
        // Files whose names differ in the extension's letter case share a key, and the later one
        // in the listing stays.
        into[model_key(code, stem)] = std::move(m);
    }
    return publish_ok();
}

namespace {

// Goes through the folders whose names parse as a job code, or through those of `only` when it is
// given. Folders that spell one code differently add to the same code. A models folder that does
// not exist gives an empty list, but an error in a code's folder fails the whole listing, so a
// caller does not take a partial list for a complete one.
Publish<PublishedModels> list_models(remote::FileStore& store, const std::string& models,
                                     const std::optional<std::string>& only, bool hash) {
    PublishedModels out;
    auto listing = store.list(models);
    if (!listing.ok()) {
        if (listing.error().kind == remote::ErrorKind::NotFound) return out;
        return io(listing.error());
    }
    for (const auto& e : listing.value()) {
        if (!e.is_dir) continue;
        auto code = parse_job_code(e.name);
        if (!code || (only && *code != *only)) continue;
        auto added = list_code_folder(store, *code, remote::join_remote_path(models, e.name), e.name, hash, out);
        if (!added.ok()) return added.error();
    }
    return out;
}

}  // namespace

Publish<PublishedModels> list_published_models(remote::FileStore& store, const std::string& models_folder, bool hash) {
    return list_models(store, models_folder, std::nullopt, hash);
}

Publish<PublishedModels> list_code_models(remote::FileStore& store, const std::string& models_folder,
                                          std::string_view code_text, bool hash) {
    auto code = parse_job_code(code_text);
    // A text that is no job code has no models, which is an empty answer and not an error.
    if (!code) return PublishedModels{};
    return list_models(store, models_folder, code, hash);
}

// A model needs baking when it has no baked file or was published more than 2 s after it.
// Published at 1000 and baked at 998 is still current; baked at 997 is stale. When either time is
// unknown (0), the existing baked file is accepted.
bool needs_bake(const ManifestEntry& e) {
    if (e.bakedFile.empty()) return true;
    if (e.publishedAtUnix > 0 && e.bakedAtUnix > 0) return e.publishedAtUnix - e.bakedAtUnix > 2;
    return false;
}

// Matches by name alone, across all codes: "House.skp" finds a model shown as "House". The first
// in the map's order wins, so a caller that needs the same contents has to compare hashes. The
// pointer leads into `models` and lasts no longer than that map.
const ManifestEntry* find_published_for_source(const PublishedModels& models, const fs::path& source) {
    std::string name = name_text(source), stem = file_stem_text(source);
    for (const auto& [key, entry] : models)
        if (equals_ignore_ascii_case(entry.sourceName, name) || equals_ignore_ascii_case(entry.displayName, stem))
            return &entry;
    return nullptr;
}

// Joins the codes registered in the configuration with those found on the server, one row per
// code. A registered code keeps its displayName, or shows the code when it has none; a code known
// from the server alone takes the name of its first model.
std::vector<ModelCodeRow> model_code_rows(const ServerConfig& config, const PublishedModels& published) {
    std::vector<ModelCodeRow> rows;
    if (const auto* codes = strict_json::member(config, "modelCodes", strict_json::Value::Kind::Object))
        for (const auto& m : codes->members) {
            ModelCodeRow row{m.key, m.key};
            if (const auto* n = strict_json::member(m.value, "displayName", strict_json::Value::Kind::String))
                row.name = n->text;
            rows.push_back(std::move(row));
        }
    for (const auto& published_model : published) {
        const auto& entry = published_model.second;  // clang 14 cannot capture a structured binding
        // Compares without regard to case, and also against rows added in this loop, so a code
        // with several models gets one row.
        if (std::none_of(rows.begin(), rows.end(),
                         [&](const ModelCodeRow& r) { return equals_ignore_ascii_case(r.code, entry.code); }))
            rows.push_back({entry.code, entry.displayName});
    }
    std::vector<std::pair<std::string, ModelCodeRow>> keyed;
    // std::move is just a cast here; the row is moved inside emplace_back, after the lower-cased
    // key has been made from it.
    for (auto& r : rows) keyed.emplace_back(unicode::to_lower(r.code), std::move(r));
    // Stable, so codes that differ in letter case alone keep the order in which they were found.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.clear();
    for (auto& [k, r] : keyed) rows.push_back(std::move(r));
    return rows;
}

// --- One model -----------------------------------------------------------------------

std::vector<std::string> check_model_identity(const SketchUpIdentity& identity) {
    // Collects all problems instead of stopping at the first, so they can be mended in one go; an
    // empty list means the model passes.
    std::vector<std::string> problems;
    if (!identity.code)
        problems.push_back(
            "CalvorinKivoro.Code is missing or invalid (expected five digits + two letters/digits, or eight digits).");
    // The scene's name has to match exactly, letter case included.
    if (std::find(identity.scene_names.begin(), identity.scene_names.end(), "Kivoro") == identity.scene_names.end())
        problems.push_back("The model has no SketchUp scene named \"Kivoro\".");
    return problems;
}

// Returns a callback that speaks once per ten percent. The last step is held by shared pointer, so
// copies of the callback count together and the value can change inside a lambda that is itself
// const.
std::function<void(std::uint64_t, std::uint64_t)> transfer_status(StatusFn status, std::string label) {
    auto last = std::make_shared<std::uint64_t>(0);
    return [status = std::move(status), label = std::move(label), last](std::uint64_t done, std::uint64_t total) {
        // Rounds down to tens: 37 of 100 gives 37 / 10 * 10 = 30. An empty file counts as
        // complete, which also avoids a division by zero.
        std::uint64_t pct = total == 0 ? 100 : (done * 100 / total) / 10 * 10;
        // Starts from 0, so 0% is not reported, nor is a step that was already said.
        if (pct <= *last) return;
        *last = pct;
        if (status) status(label + " " + std::to_string(pct) + "%  (" + mb(done) + " of " + mb(total) + ")");
    };
}

namespace {

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Registers (or, with `unregister`, removes) a code in server_config.json.
PublishStatus change_code_registration(const PublishServer& server, const std::string& code, const std::string& name,
                                       bool unregister) {
    // The change is handed over as a function, so it is applied to the configuration that
    // edit_server_config supplies and not to a copy read earlier. `name` has no use when a code is
    // removed.
    auto edited = edit_server_config(server, [&](ServerConfig& config) {
        return unregister ? unregister_model_code(config, code) : register_model_code(config, code, name);
    });
    if (!edited.ok()) return edited.error();
    return publish_ok();
}

std::int64_t modified_unix(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    // 0 stands for an unknown time; publish_model then leaves the server's time alone.
    return ec ? 0 : unix_seconds(t);
}

// Says the note of a housekeeping step, when it has one.
void say_note(const StatusFn& status, const remote::Status& housekeeping) {
    if (status && housekeeping.ok() && !housekeeping.value().note.empty()) status(housekeeping.value().note);
}

// The SHA-256 of a local file, computed on a thread of its own from the
// start (or on the caller's thread when none can be started); `get` waits.
class LocalHash {
public:
    explicit LocalHash(const fs::path& source) : source_(source) {
        try {
            // The thread works on this object's members through `this`, which is why the class can
            // be neither copied nor moved.
            thread_ = std::thread([this] { compute(); });
        } catch (const std::system_error&) { compute(); }
    }
    ~LocalHash() {
        // A std::thread destroyed while joinable ends the program, and the thread would write into
        // a dead object. Leaving the scope early therefore waits for the hash to finish.
        if (thread_.joinable()) thread_.join();
    }
    LocalHash(const LocalHash&) = delete;
    LocalHash& operator=(const LocalHash&) = delete;

    Publish<std::string> get() {
        // Joining makes the thread's result visible here. A later call finds nothing to join and
        // returns the same answer, so get() may be called repeatedly from the owning thread.
        if (thread_.joinable()) thread_.join();
        if (!hash_) return PublishError::io(hash_.error().message);
        return hash_.value();
    }

private:
    void compute() { hash_ = sha256_file(source_); }

    fs::path source_;
    Outcome<std::string> hash_ = std::string();  // set by compute() before get() reads it
    std::thread thread_;
};

// Whether a server file may hold the same bytes as `source`: its size is
// unknown (0) or the source's.
bool size_may_match(const remote::StoreEntry& entry, const fs::path& source) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(source, ec);
    // A size that cannot be read counts as a possible match, so the hashes decide rather than a
    // guess.
    return ec || entry.size == 0 || entry.size == size;
}

// The model's name (the source's file stem) once the sources folder, the
// server's configuration and the model's identity pass; else why not.
Publish<std::string> publishable_name(const PublisherSettings& settings, const PublishServer& server,
                                      const fs::path& source, const SketchUpIdentity& identity) {
    // The local test comes before the first question to the server, so a wrong setting is reported
    // without any traffic.
    if (settings.sources_root.empty() || !is_folder(utf8_path(settings.sources_root)))
        return PublishError::message("The sources folder does not exist.");
    if (auto located = locate_server_config(server); !located.ok()) return located.error();
    if (auto problems = check_model_identity(identity); !problems.empty()) {
        std::string text;
        for (const auto& p : problems) text += (text.empty() ? "" : " ") + p;
        return PublishError::message(text);
    }
    const std::string name = file_stem_text(source);
    // The empty test comes first, so name[0] is read from a name that has characters. A leading
    // "." or "~" would also hide the model from list_code_folder.
    if (unicode::trim(name).empty() || name[0] == '.' || name[0] == '~' || unicode::trim(name) != name)
        return PublishError::message(
            "The file name cannot be used as a model name (no leading dot or tilde, no leading or trailing space).");
    return name;
}

// Whether the published file already holds the source's bytes. A published
// file of another size is another version: it is not hashed.
Publish<bool> same_as_published(remote::FileStore& store, const std::optional<remote::StoreEntry>& there,
                                const std::string& published, const fs::path& source, LocalHash& local) {
    // No file, a folder or another size answers without hashing on the server, which saves time
    // for large models.
    if (!there || there->is_dir || !size_may_match(*there, source)) return false;
    auto remote_hash = store.sha256(published);
    // A hash that cannot be had is an error and not "different": otherwise a passing fault would
    // cause a needless upload and a new archive copy.
    if (!remote_hash.ok()) return io(remote_hash.error());
    auto local_hash = local.get();
    if (!local_hash.ok()) return local_hash.error();
    return remote_hash.value() == local_hash.value();
}

// Where one model goes on the server: its code's folder, the published
// file and the upload beside it.
struct PublishPaths {
    // `upload` is the published path plus ".new", in the same folder, so the last step is a rename
    // within it.
    std::string folder, published, upload;
};

// The new copy goes up and is verified beside the published one. The
// published file is archived by copy and replaced by one rename, so a
// failure at any step leaves a whole version live.
PublishStatus replace_published(const PublishServer& server, const std::string& code, const std::string& name,
                                const PublishPaths& at, const fs::path& source, LocalHash& local,
                                const StatusFn& status) {
    auto& store = *server.store;
    auto say = [&](const std::string& line) {
        if (status) status(line);
    };
    say("Copying to the server (" + store.label() + ")…");
    // What a failed upload leaves behind is dealt with by remove_leftovers when the model is
    // published again.
    if (auto sent = store.upload(source, at.upload, transfer(status, "Copying to the server…")); !sent.ok())
        return io(sent.error());
    auto give_up = [&](PublishError e) {
        (void)store.remove(at.upload);
        return e;
    };
    // Asks for the digest of what the store now holds, so damage on the way is found before the
    // published file is touched.
    auto uploaded_hash = store.sha256(at.upload);
    if (!uploaded_hash.ok()) return give_up(io(uploaded_hash.error()));
    auto local_hash = local.get();
    if (!local_hash.ok()) return give_up(local_hash.error());
    if (uploaded_hash.value() != local_hash.value())
        return give_up(PublishError::message("The copy on the server failed verification; nothing was published."));
    // Looked at once more because the upload may have taken long: what is archived has to be the
    // file that is there now.
    auto again = store.look_at(at.published);
    if (!again.ok()) return give_up(io(again.error()));
    if (again.value() && !again.value()->is_dir) {
        say("Archiving the version being replaced…");
        if (auto a = archive_copy_on_server(server, code, at.published); !a.ok()) return give_up(a.error());
    }
    // A portable model never stands beside a version it was not baked from.
    if (auto a = archive_on_server(server, code, remote::join_remote_path(at.folder, name + ".kmodel")); !a.ok())
        return give_up(a.error());
    // The step that makes the new version live. If it fails, the old version is still in place but
    // its portable model is already archived, and needs_bake then asks for a new one.
    if (auto moved = store.rename(at.upload, at.published); !moved.ok()) return give_up(io(moved.error()));
    return publish_ok();
}

// Registers the job code, then finds the published model in the code's list.
Publish<PublishedModel> register_published(const PublishServer& server, const std::string& code,
                                           const std::string& name, const SketchUpIdentity& identity,
                                           LocalHash& local) {
    // The failure keeps its kind (a back-up or write of the file is Io).
    if (auto registered = change_code_registration(server, code, name, false); !registered.ok())
        return PublishError{registered.error().kind,
                            code + "/" + name +
                                " is on the server, but its job code could not be registered in "
                                "server_config.json (" +
                                registered.error().text + "). Publish / bake all registers it again."};
    // Listed without hashes, since the local digest is already known to equal the published one:
    // either the files were the same or the upload was verified.
    auto listed = list_code_models(*server.store, server.models_folder, code, false);
    if (!listed.ok()) return listed.error();
    auto it = listed.value().find(model_key(code, name));
    if (it == listed.value().end()) return PublishError::message("The published file was not found afterwards.");
    auto local_hash = local.get();
    if (!local_hash.ok()) return local_hash.error();
    // A copy of the entry, completed with the digest and the scene names, which the listing does
    // not supply.
    PublishedModel result{code, it->second};
    result.entry.sha256 = local_hash.value();
    result.entry.scenes = identity.scene_names;
    return result;
}

}  // namespace

// Publishes one source and returns its entry. The order matters: name and identity are checked
// before the server is changed, the upload's lock is taken before leftovers are cleared, and the
// code is registered once the file is in place. Publishing an unchanged file again skips the
// upload but still registers the code, which finishes a run that was cut off in between.
Publish<PublishedModel> publish_model(const PublisherSettings& settings, const PublishServer& server,
                                      const fs::path& source, const SketchUpIdentity& identity,
                                      const StatusFn& status) {
    auto say = [&](const std::string& line) {
        if (status) status(line);
    };
    auto checked_name = publishable_name(settings, server, source, identity);
    if (!checked_name.ok()) return checked_name.error();
    const std::string name = checked_name.value();
    auto& store = *server.store;
    // publishable_name has failed already when the identity has no code, so there is a value to
    // read.
    const std::string code = *identity.code;
    auto folder_name = code_folder_name(store, server.models_folder, code);
    if (!folder_name.ok()) return folder_name.error();
    PublishPaths at;
    at.folder = remote::join_remote_path(server.models_folder, folder_name.value());
    at.published = remote::join_remote_path(at.folder, name + ".kskp");

    say("Hashing source…");
    // The source is hashed on a thread of its own while the server is asked
    // and the file goes up; its answer is awaited where it is first needed.
    LocalHash local(source);
    // From here on an early return waits in LocalHash's destructor until the source has been read
    // to its end.
    if (auto made = store.make_folder(at.folder); !made.ok()) return io(made.error());
    at.upload = at.published + ".new";
    // Every publisher holds the upload's lock while it sends the model, so
    // what cut attempts at this model left on the server goes first, at once.
    auto held = store.lock_for_writing(at.upload);
    // `held` stays in scope to the end of the function, so the lock covers the comparison, the
    // rename and the registration as well as the upload.
    if (!held.ok()) return io(held.error());
    say_note(status, store.remove_leftovers(at.upload));

    auto there = store.look_at(at.published);
    if (!there.ok()) return io(there.error());
    auto same = same_as_published(store, there.value(), at.published, source, local);
    if (!same.ok()) return same.error();
    if (same.value()) {
        // The server's copy counts as this source from now on: a copy with
        // the same bytes and a newer time is then published, not changed.
        const std::int64_t source_time = modified_unix(source);
        // The time is moved forward and not back, and an unknown source time (0) changes nothing.
        // A failure is ignored because the contents are already right.
        if (source_time > 0 && there.value()->modified < static_cast<std::uint64_t>(source_time))
            (void)store.set_modified(at.published, static_cast<std::uint64_t>(source_time));
    } else if (auto replaced = replace_published(server, code, name, at, source, local, status); !replaced.ok()) {
        return replaced.error();
    }

    say("Registering the job code…");
    auto result = register_published(server, code, name, identity, local);
    if (result.ok()) say("Published.");
    return result;
}

// --- Baking --------------------------------------------------------------------------

namespace {

// A folder only this process made and may fill: "ck-bake-{pid}-XXXXXX", 0700.
class BakeFolder {
public:
    // Two bakes in one process get folders of their own, since the process id alone would not tell
    // them apart; the unique ending does.
    static Outcome<BakeFolder> create() {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        if (ec) return failed(ec.message());
        std::string prefix = "ck-bake-" + std::to_string(remote::process_id()) + "-";
        auto made = files::create_unique_folder(temp, prefix);
        if (!made) return failed(made.error().reason);
        return BakeFolder(made.value());
    }
    // The moved-from object gives up its path, or its destructor would erase the folder the new
    // owner is using.
    BakeFolder(BakeFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    BakeFolder(const BakeFolder&) = delete;
    ~BakeFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        // Errors are dropped: a destructor has nobody to report to, and a folder left behind does
        // not change the bake's result.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit BakeFolder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// With the upload's lock held by the caller: sends the baked file beside
// `portable`, checks its digest there, then renames it into place; a copy
// that fails the check is removed.
PublishStatus put_portable_in_place(remote::FileStore& store, const fs::path& baked, const std::string& portable,
                                    const StatusFn& status) {
    const std::string upload = portable + ".new";
    // Has to happen under the lock, or the leftovers could be another bake's upload still on its
    // way.
    say_note(status, store.remove_leftovers(upload));
    if (auto sent = store.upload(baked, upload, transfer(status, "Sending the portable model…")); !sent.ok())
        return io(sent.error());
    auto remote_hash = store.sha256(upload);
    if (!remote_hash.ok()) return io(remote_hash.error());
    auto local_hash = sha256_file(baked);
    if (!local_hash) return PublishError::io(local_hash.error().message);
    // Until the rename below, `portable` keeps what it held before, so a damaged upload costs
    // nothing but the attempt.
    if (remote_hash.value() != local_hash.value()) {
        (void)store.remove(upload);
        return PublishError::message("The portable model failed verification on the server; it was not put in place.");
    }
    if (auto moved = store.rename(upload, portable); !moved.ok()) return io(moved.error());
    return publish_ok();
}

}  // namespace

// Turns a published model into its portable form and puts that beside it. With `local_source` the
// download is skipped; the caller has to pass the file that was published, since its contents are
// baked under the published name. Returns the entry as listed afterwards, with digests.
Publish<ManifestEntry> bake_model(const PublishServer& server, std::string_view key,
                                  const std::optional<fs::path>& local_source, const StatusFn& status) {
    auto say = [&](const std::string& line) {
        if (status) status(line);
    };
    if (auto located = locate_server_config(server); !located.ok()) return located.error();
    auto parts = parse_model_key(key);
    if (!parts.ok()) return parts.error();
    // These names refer into `parts`, which has to live as long as they are used.
    const auto& [code, name] = parts.value();
    auto& store = *server.store;
    auto listed = list_code_models(store, server.models_folder, code, false);
    if (!listed.ok()) return listed.error();
    auto it = listed.value().find(model_key(code, name));
    if (it == listed.value().end()) return PublishError::message(std::string(key) + " is not published.");
    const std::string published = remote::join_remote_path(server.models_folder, it->second.file);

    auto made = BakeFolder::create();
    if (!made) return PublishError::io(made.error().message);
    // Refers to the folder held by `made`, whose destructor erases it on every return below,
    // together with the download and the baked file.
    const BakeFolder& temp = made.value();
    fs::path input;
    if (local_source) {
        input = *local_source;
    } else {
        say("Fetching the model from the server…");
        // The copy keeps the published file's name: the portable model records it as its source.
        input = temp.path() / utf8_path(it->second.sourceName);
        if (auto got = store.download(published, input, transfer(status, "Fetching…")); !got.ok())
            return io(got.error());
    }
    say("Reading the model…");
    LoadProgress progress;
    progress.report = [&](float fraction, const std::string& text) {
        char pct[16];
        // Padded to three places so the lines stay aligned: a fraction of 0.426 gives " 43%".
        std::snprintf(pct, sizeof pct, "%3ld%%  ", std::lround(static_cast<double>(fraction) * 100.0));
        say(pct + text);
    };
    auto loaded = load_model_file(input, progress);
    if (!loaded) return PublishError::message(loaded.error().message);
    say("Writing the portable model…");
    const fs::path baked = temp.path() / "model.kmodel";
    auto written = write_baked_model(loaded.value(), baked);
    if (!written) return PublishError::message(written.error().message);

    // Built from the published file's own folder, so it keeps that folder's spelling, and from the
    // stem by which list_code_folder pairs the two files.
    const std::string portable = remote::join_remote_path(remote::remote_parent(published), name + ".kmodel");
    // Taken after loading and writing, so the slow local work does not hold up others who want the
    // same lock.
    auto held = store.lock_for_writing(portable + ".new");
    if (!held.ok()) return io(held.error());
    if (auto placed = put_portable_in_place(store, baked, portable, status); !placed.ok()) return placed.error();
    say("Baked.");
    // Listed anew with hashes, because the entry found at the start lacks the baked file's new
    // time, size and digest.
    auto after = list_code_models(store, server.models_folder, code, true);
    if (!after.ok()) return after.error();
    auto found = after.value().find(model_key(code, name));
    if (found == after.value().end()) return PublishError::message("The baked file was not found afterwards.");
    return found->second;
}

// --- Archive and unpublish -------------------------------------------------------------

namespace {

// Unlike extension_of, a leading dot does split here: ".a" gives an empty stem and "a".
std::pair<std::string, std::string> split_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The time keeps versions apart, and `i` those of one second: at time 1000, "House" gives
// "House-1000.kskp" and then "House-1000-1.kskp". The clock is read on each call, so the time may
// move on between tries.
std::string archive_name(const std::string& stem, const std::string& ext, std::uint64_t i) {
    std::string n = stem + "-" + std::to_string(unix_now());
    if (i > 0) n += "-" + std::to_string(i);
    return n + "." + ext;
}

// Renames without ever replacing a file: false with errno EEXIST when the target is taken.
bool rename_no_replace(const fs::path& from, const fs::path& to, int& error) {
    auto failed = files::rename_no_replace(from, to);
    if (!failed) return true;
    // archive_source tells EEXIST, which calls for another name, from all other codes, which make
    // it copy instead.
    error = failed->exists ? EEXIST : failed->other_device ? EXDEV : failed->code;
    return false;
}

// Why an exclusive copy failed: the target was taken meanwhile, or anything else.
enum class CopyFault { Taken, Other };
// A copy of `source` at `target`, which must not exist yet (created exclusively).
Result<std::monostate, Failure<CopyFault>> copy_exclusive(const fs::path& source, const fs::path& target) {
    auto failed = files::copy_file_no_replace(source, target);
    if (!failed) return std::monostate{};
    return Failure<CopyFault>{failed->exists ? CopyFault::Taken : CopyFault::Other, os_error_text(failed->code)};
}

// Something is known to be there. A name that cannot be examined is tried:
// the rename and the copy never replace, so they fail on it instead.
bool exists_somehow(const fs::path& p) {
    std::error_code ec;
    // Looks at the entry itself and not through a link, so a link whose target is missing still
    // counts as a taken name.
    const fs::file_type type = fs::symlink_status(p, ec).type();
    return !ec && type != fs::file_type::not_found && type != fs::file_type::none;
}

}  // namespace

namespace {

// Puts a server file into "_archive/{code}" under a name with the time: by copy with `keep`, so
// the original stays live, else by rename. A file that is not there, or a folder, is a success
// with nothing done, so callers need not look first.
PublishStatus archive_server_file(const PublishServer& server, std::string_view code, const std::string& path,
                                  bool keep) {
    auto& store = *server.store;
    auto there = store.look_at(path);
    if (!there.ok()) return io(there.error());
    if (!there.value() || there.value()->is_dir) return publish_ok();
    const std::string folder = remote::join_remote_path(remote::join_remote_path(server.models_folder, "_archive"),
                                                        code);
    if (auto made = store.make_folder(folder); !made.ok()) return io(made.error());
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // The part after the last slash: "MODELS/12345AB/House.kskp" gives "House.kskp".
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    auto [stem, ext] = split_name(name);
    for (std::uint64_t i = 0;; ++i) {
        std::string candidate = remote::join_remote_path(folder, archive_name(stem, ext, i));
        auto taken = store.look_at(candidate);
        if (!taken.ok()) return io(taken.error());
        // A name in use leads to the next number, so an earlier archived version is kept.
        if (taken.value()) continue;
        auto moved = keep ? store.copy(path, candidate) : store.rename(path, candidate);
        if (!moved.ok()) return io(moved.error());
        return publish_ok();
    }
}

}  // namespace

// Moves the file away, for one that must no longer be found at its place.
PublishStatus archive_on_server(const PublishServer& server, std::string_view code, const std::string& path) {
    return archive_server_file(server, code, path, false);
}

// Leaves the file live, so replace_published can archive the old version before the new one takes
// its name.
PublishStatus archive_copy_on_server(const PublishServer& server, std::string_view code, const std::string& path) {
    return archive_server_file(server, code, path, true);
}

// Moves a source into the archive folder without replacing a file there, and returns where it
// went. A plain rename is tried first; when that is refused for another reason than a taken name,
// the file is copied, compared by hash, named, and deleted from its old place last.
Publish<fs::path> archive_source(const fs::path& archive_folder, const fs::path& source) {
    std::error_code ec = create_folders(archive_folder, FileAccess::Shared);
    if (ec) return PublishError::io(os_error_text(ec));
    std::string stem = file_stem_text(source);
    std::string name = name_text(source);
    auto ext_of = extension_of(name);
    // A name containing the replacement character came from text that could not be read, so its
    // extension is not used; neither is an empty one.
    std::string ext = ext_of && !ext_of->empty() && name.find("\xEF\xBF\xBD") == std::string::npos ? *ext_of : "kskp";
    auto candidate = [&](std::uint64_t i) {
        // First the source's own file name, then names with the time: i = 1 has no number and i =
        // 2 ends in "-1".
        return i == 0 ? archive_folder / source.filename() : archive_folder / utf8_path(archive_name(stem, ext, i - 1));
    };
    bool copy_instead = false;
    // Shared by both loops, so the copy goes on with the name the rename stopped at.
    std::uint64_t i = 0;
    for (;; ++i) {
        fs::path c = candidate(i);
        if (exists_somehow(c)) continue;
        int error = 0;
        if (rename_no_replace(source, c, error)) return c;
        if (error == EEXIST) continue;  // taken since we looked: the next name
        copy_instead = true;
        break;
    }
    (void)copy_instead;
    // Another drive (or a refused rename): an exclusive copy, verified, then moved into place.
    for (;; ++i) {
        fs::path c = candidate(i);
        if (exists_somehow(c)) continue;
        fs::path part = c;
        // "House.kskp" is copied as "House.part", which does not look like a finished model if the
        // copy is cut off.
        part.replace_extension("part");
        if (auto copied = copy_exclusive(source, part); !copied) {
            // Someone else may be writing that part file, so it is left alone and the next name
            // tried.
            if (copied.error().kind == CopyFault::Taken) continue;
            return PublishError::io(copied.error().message);
        }
        auto h1 = sha256_file(part);
        // When the copy cannot be hashed, `h2` takes over that error, so the one test below covers
        // both files.
        auto h2 = h1 ? sha256_file(source) : h1;
        if (!h2) {
            fs::remove(part, ec);
            return PublishError::io(h2.error().message);
        }
        if (h1.value() != h2.value()) {
            fs::remove(part, ec);
            return PublishError::message(
                "The copy in the archive failed verification, so the model was left where it was.");
        }
        int error = 0;
        // Again a rename that does not replace: if the name was taken during the copy, the part is
        // dropped and the work repeated under the next name.
        if (!rename_no_replace(part, c, error)) {
            fs::remove(part, ec);
            if (error == EEXIST) continue;
            return PublishError::io(os_error_text(error));
        }
        // The source goes last, when a verified copy already has its final name. If it cannot be
        // deleted, both files exist and the error is returned.
        fs::remove(source, ec);
        if (ec) return PublishError::io(os_error_text(ec));
        return c;
    }
}

// Compares folders by their resolved path where they exist and by their text otherwise. Slashes,
// closing separators and letter case do not count, so "D:/Archive/" equals "d:\archive".
bool same_folder(const fs::path& a, const fs::path& b) {
    auto text = [](const fs::path& p) {
        std::error_code ec;
        fs::path use = p;
        if (fs::is_directory(p, ec)) {
            auto canonical = fs::canonical(p, ec);
            // When the path cannot be resolved, the text as given is still compared.
            if (!ec) use = canonical;
        }
        std::string t = utf8_lossy(path_text(use));
        std::replace(t.begin(), t.end(), '/', '\\');
        while (!t.empty() && t.back() == '\\') t.pop_back();
        return unicode::to_lower(t);
    };
    return text(a) == text(b);
}

namespace {
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
}  // namespace

// Archives a source on request, whether or not it has been published; archive_published_source is
// the one that asks the server first.
Publish<fs::path> archive_source_now(const PublisherSettings& settings, const fs::path& source) {
    if (unicode::trim(settings.archive_root).empty())
        return PublishError::message("No archive folder is set. Choose one under Folders and tools first.");
    if (!is_regular(source)) return PublishError::message("That model is no longer in the sources folder.");
    const fs::path archive = utf8_path(settings.archive_root);
    // There the source itself occupies the first candidate name, so the model would merely get a
    // name with a time and stay where it was.
    if (same_folder(source.parent_path(), archive))
        return PublishError::message("The archive folder is the sources folder.");
    return archive_source(archive, source);
}

// Moves a source away once the server holds the same bytes and a current baked copy. Stays means a
// condition is not met and gives the reason; MoveFailed means a step went wrong. The cheap local
// tests come first and the hashes last.
ArchiveOutcome archive_published_source(const PublisherSettings& settings, const PublishServer& server,
                                        const fs::path& source) {
    auto stays = [](std::string reason) {
        ArchiveOutcome o;
        o.kind = ArchiveOutcome::Kind::Stays;
        o.reason = std::move(reason);
        return o;
    };
    auto failed = [](PublishError e) {
        ArchiveOutcome o;
        o.kind = ArchiveOutcome::Kind::MoveFailed;
        o.error = std::move(e);
        return o;
    };
    if (unicode::trim(settings.archive_root).empty()) return stays("no archive folder is set");
    if (!is_regular(source)) return stays("it is no longer in the sources folder");
    const fs::path archive = utf8_path(settings.archive_root);
    if (same_folder(source.parent_path(), archive))
        return failed(PublishError::message("The archive folder is the sources folder."));
    // All codes are listed, because the code is stored inside the model and the source is not
    // opened here.
    auto listed = list_published_models(*server.store, server.models_folder, false);
    if (!listed.ok()) return failed(listed.error());
    // Points into `listed`, which therefore has to stay in scope.
    const ManifestEntry* match = find_published_for_source(listed.value(), source);
    if (!match) return stays("it is not published");
    if (needs_bake(*match)) return stays("its web / phone copy is not baked yet");
    const std::string path = remote::join_remote_path(server.models_folder, match->file);
    auto there = server.store->look_at(path);
    if (!there.ok()) return failed(io(there.error()));
    // The file can disappear between the listing and this look.
    if (!there.value()) return stays("it is not the file that was published");
    auto remote_hash = server.store->sha256(path);
    if (!remote_hash.ok()) return failed(io(remote_hash.error()));
    auto local_hash = sha256_file(source);
    if (!local_hash) return failed(PublishError::io(local_hash.error().message));
    // The match was by name alone. A source edited since it was published differs here and stays
    // in its folder.
    if (local_hash.value() != remote_hash.value()) return stays("it is not the file that was published");
    auto moved = archive_source(archive, source);
    if (!moved.ok()) return failed(moved.error());
    ArchiveOutcome o;
    o.kind = ArchiveOutcome::Kind::Moved;
    o.moved_to = moved.value();
    return o;
}

namespace {

// Whether the code is registered in server_config.json as a published code.
bool registered_as_published(const PublishServer& server, const std::string& code) {
    auto config = read_server_config(server);
    // A configuration that cannot be read counts as not registered, so unpublish_model does not go
    // on to remove a code it could not confirm.
    if (!config.ok()) return false;
    const auto* codes = strict_json::member(config.value(), "modelCodes", strict_json::Value::Kind::Object);
    const auto* entry = strict_json::member(codes, code, strict_json::Value::Kind::Object);
    return entry && strict_json::flag_member(*entry, "kskp");
}

}  // namespace

// Takes code and name from the key without asking whether the model is on the server; the caller
// has to know that it is.
PublishStatus register_published_code(const PublishServer& server, std::string_view key) {
    auto parsed = parse_model_key(key);
    if (!parsed.ok()) return parsed.error();
    return change_code_registration(server, parsed.value().first, parsed.value().second, false);
}

// Moves a model and its portable copy into the archive and removes the code's registration when no
// model of that code is left. It can be run again after an interruption and picks up what remains.
PublishStatus unpublish_model(const PublishServer& server, std::string_view key) {
    if (auto located = locate_server_config(server); !located.ok()) return located.error();
    auto parts = parse_model_key(key);
    if (!parts.ok()) return parts.error();
    const auto& [code, name] = parts.value();
    auto listed = list_code_models(*server.store, server.models_folder, code, false);
    if (!listed.ok()) return listed.error();
    auto it = listed.value().find(model_key(code, name));
    if (it != listed.value().end()) {
        // The published file goes first. If the work stops between the two, the model is no longer
        // listed and the branch below finds the portable file.
        for (const std::string* file : {&it->second.file, &it->second.bakedFile})
            if (!file->empty())
                if (auto a = archive_on_server(server, code, remote::join_remote_path(server.models_folder, *file));
                    !a.ok())
                    return a.error();
    } else {
        // An unpublish cut short may have left the portable model, or the
        // code's registration: running it again finishes the work.
        bool finishing = false;
        // With no entry to give the path, the folder's real spelling has to be looked up again.
        if (auto folder = code_folder_name(*server.store, server.models_folder, code); folder.ok()) {
            const std::string portable = remote::join_remote_path(
                remote::join_remote_path(server.models_folder, folder.value()), name + ".kmodel");
            auto there = server.store->look_at(portable);
            if (!there.ok()) return io(there.error());
            if (there.value() && !there.value()->is_dir) {
                if (auto a = archive_on_server(server, code, portable); !a.ok()) return a.error();
                finishing = true;
            }
        }
        // Refuses when there is nothing to finish: no portable file was left, and the code either
        // still has other models or is not registered. With an empty list and a registered code,
        // the removal below completes the earlier run.
        if (!finishing && !(listed.value().empty() && registered_as_published(server, code)))
            return PublishError::message(std::string(key) + " is not published.");
    }
    // Listed again after the move, so the code keeps its registration while another model still
    // uses it.
    auto after = list_code_models(*server.store, server.models_folder, code, false);
    if (!after.ok()) return after.error();
    if (!after.value().empty()) return publish_ok();
    return change_code_registration(server, code, name, true);
}

}  // namespace kivoro::core
