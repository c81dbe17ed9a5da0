/*
 * Walks a jobs folder tree for main SketchUp models and keeps the result as a JSON cache. The scan
 * works through a stack of folders still to list: each listing either adds subfolders to that
 * stack or, inside a main-model folder, adds models to the result, which is sorted once the stack
 * is empty. Listing goes through a replaceable function, so the walk itself touches the file
 * system only to check the root. The cache half writes the scan with the root it belongs to, and
 * loading gives it back only for that same root. The encoder and the field tables of the readers
 * must name the same keys.
 */
#include "kivoro/publishing/jobs_scan.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/json_writer.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/proc.hpp"

#include "kivoro/files/files.hpp"
#include "kivoro/files/folder_list.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The name as valid UTF-8, each bad unit replaced by U+FFFD.
std::string name_text(std::string_view name) { return utf8_lossy(name); }

// Only `name` is trimmed and lower-cased, so `lower_expected` must already be in that form or
// nothing will match.
bool equals_ignoring_case_trimmed(std::string_view name, std::string_view lower_expected) {
    return ascii_lower(unicode::trim(name_text(name))) == lower_expected;
}

}  // namespace

// The local names must match whole, while the backup spellings count anywhere: "Old Backup 2" is
// skipped, "Local plans" is not. Names are not trimmed here, unlike in the job folder tests.
bool is_skipped_folder(std::string_view name) {
    std::string n = ascii_lower(name_text(name));
    return n == "local" || n == "locals" || n.find("back-up") != std::string::npos ||
           n.find("backup") != std::string::npos || n.find("back up") != std::string::npos || n.starts_with("$") ||
           n.starts_with(".") || n == "system volume information";
}

// The whole trimmed name has to match: " 2 Plans" is refused, "2 plans old" is still searched.
bool is_other_job_folder(std::string_view name) {
    for (std::string_view other : {"1 cad", "2 plans", "4 deliverables", "5 site visits"})
        if (equals_ignoring_case_trimmed(name, other)) return true;
    return false;
}

bool is_main_model_folder(std::string_view name) { return equals_ignoring_case_trimmed(name, "3 main model"); }

// The ending is enough, so "Villa Main.skp" counts and "Villa Main.skb" does not. The prefixes
// leave out autosaves and hidden or temporary files, which can carry the same ending.
bool is_main_model_file(std::string_view name) {
    std::string n = ascii_lower(name_text(name));
    return n.ends_with("main.skp") && !n.starts_with("autosave_") && !n.starts_with(".") && !n.starts_with("~");
}

// Cuts at either separator on every platform: "P:\Jobs\Villa Main.SKP" gives "Villa Main". Text
// ending in a separator gives an empty name.
std::string model_name_from_path(std::string_view path) {
    std::size_t cut = path.find_last_of("\\/");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.size() >= 4 && ascii_lower(name.substr(name.size() - 4)) == ".skp") name.remove_suffix(4);
    return std::string(name);
}

// A key for comparing roots, not a path to open: "P:/Jobs/" and "p:\jobs" both become "p:\jobs".
// Lower-casing is Unicode here, so accented letters compare without case too.
std::string normalize_jobs_root(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '/', '\\');
    s = unicode::to_lower(s);
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

int64_t unix_seconds_from_file_time(uint64_t file_time) { return files::unix_seconds_from_file_time(file_time); }

// system_folder_lister casts one kind to the other by number, so both enumerations must keep the
// same order.
static_assert(static_cast<int>(ListedEntry::Kind::Unreadable) ==
                  static_cast<int>(files::FolderEntry::Kind::Unreadable) &&
              static_cast<int>(ListedEntry::Kind::Other) == static_cast<int>(files::FolderEntry::Kind::Other));

FolderLister system_folder_lister() {
    return [](const std::string& folder, bool file_times) -> Outcome<std::vector<ListedEntry>> {
        auto listed = files::list_folder(utf8_path(folder), file_times);
        if (!listed) return failed(os_error_text(listed.error().code));
        std::vector<ListedEntry> entries;
        for (files::FolderEntry& f : listed.value()) {
            ListedEntry e;
            e.name = std::move(f.name);
            e.kind = static_cast<ListedEntry::Kind>(f.kind);
            e.modified = f.modified;
            entries.push_back(std::move(e));
        }
        return entries;
    };
}

namespace {

// An empty `relative` marks the jobs folder itself; scan_jobs relies on that to tell the top from
// the folders below it.
struct Frame {
    std::string path;                   // native text of the folder
    std::vector<std::string> relative;  // its components below the jobs folder
};

// A root that keeps its separator, such as "P:\", does not get a second one.
std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != kSeparator) out.push_back(kSeparator);
    out += name;
    return out;
}

// The last name of the jobs folder text (none for a root such as "/" or "P:\").
std::string last_name_of(std::string_view text) {
    std::string s(text);
#ifdef _WIN32
    std::replace(s.begin(), s.end(), '/', '\\');
#endif
    while (!s.empty() && s.back() == kSeparator) s.pop_back();
    std::size_t cut = s.find_last_of(kSeparator);
    std::string name = cut == std::string::npos ? s : s.substr(cut + 1);
#ifdef _WIN32
    // With its separators gone, "P:\" is left as "P:", which is a drive and not a folder name.
    if (name.size() == 2 && name[1] == ':') return {};
#endif
    return name;
}

// One entry of a listed folder: a folder to look into later (not below a
// main-model folder, nor a skipped or another job's folder), or a main model
// file of a main-model folder.
void take_entry(const Frame& frame, const ListedEntry& e, bool main_folder, std::vector<Frame>& stack,
                std::vector<JobMain>& models) {
    // Entries that are neither folder nor file fall through both branches and are not added to the
    // scan's unreadable count.
    if (e.kind == ListedEntry::Kind::Folder) {
        if (main_folder || is_skipped_folder(e.name) || is_other_job_folder(e.name)) return;
        Frame next{join(frame.path, e.name), frame.relative};
        next.relative.push_back(e.name);
        stack.push_back(std::move(next));
    } else if (e.kind == ListedEntry::Kind::File && main_folder && is_main_model_file(e.name)) {
        JobMain m;
        m.name = model_name_from_path(e.name);
        m.path = join(frame.path, e.name);
        // Leaves out the last component, the main-model folder itself: "2024", "Villa", "3 Main
        // Model" gives 2024 and Villa joined by the separator. Writing the bound as k + 1 keeps it
        // right when `relative` is empty, where size() - 1 would wrap round to a huge number.
        for (std::size_t k = 0; k + 1 < frame.relative.size(); ++k) {
            if (k) m.folder.push_back(kSeparator);
            m.folder += frame.relative[k];
        }
        m.modified = e.modified;
        models.push_back(std::move(m));
    }
}

// By lower-cased name, then lower-cased path; equal keys keep the scan's order.
void sort_by_name_and_path(std::vector<JobMain>& models) {
    // The keys are made once per model, so the sort does not lower-case both texts again at each
    // comparison.
    std::vector<std::pair<std::string, std::string>> keys;
    keys.reserve(models.size());
    for (const JobMain& m : models) keys.emplace_back(unicode::to_lower(m.name), unicode::to_lower(m.path));
    std::vector<std::size_t> order(models.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions, not models: `keys` is looked up by original index and must stay lined up
    // with `models` until the order is known.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<JobMain> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(std::move(models[i]));
    models = std::move(sorted);
}

}  // namespace

Outcome<JobScan> scan_jobs(const std::string& root, const std::atomic<bool>& stop, std::atomic<uint64_t>& folders_read,
                           std::chrono::nanoseconds pause, const FolderLister& given_lister) {
    const std::string not_found = "The jobs folder " + root + " was not found. Is the drive connected?";
    {
        // With the error code given, a failing check reads as "not a folder" and ends in the
        // not-found message instead of an exception.
        std::error_code ec;
        if (root.empty() || !fs::is_directory(utf8_path(root), ec)) return failed(not_found);
    }
    const FolderLister lister = given_lister ? given_lister : system_folder_lister();
    std::string root_path = root;
#ifdef _WIN32
    std::replace(root_path.begin(), root_path.end(), '/', '\\');
#endif
    // The root has no component in `relative`, so its name is taken from the text; choosing a "3
    // Main Model" folder as the root therefore still finds its models.
    const std::string root_name = last_name_of(root);

    JobScan scan;
    std::vector<Frame> stack{Frame{root_path, {}}};
    while (!stack.empty()) {
        // Moved out before the pop because take_entry pushes onto the same stack, which could
        // reallocate it under a reference.
        Frame frame = std::move(stack.back());
        stack.pop_back();
        // Looked at once per folder, so a listing or pause under way finishes first. A stopped
        // scan gives an error, not a partial list.
        if (stop.load()) return failed("The search was stopped.");
        const bool top = frame.relative.empty();
        const std::string& own_name = top ? root_name : frame.relative.back();
        const bool main_folder = !own_name.empty() && is_main_model_folder(own_name);

        // File times are asked for only in main-model folders, the only ones whose files are kept.
        auto listed = lister(frame.path, main_folder);
        if (!listed.ok()) {
            // An unreadable root fails the scan, since there would be nothing to show; a folder
            // further down is counted and passed over.
            if (top) return failed("The jobs folder " + root + " could not be read: " + listed.error().message);
            ++scan.unreadable;
            continue;
        }
        // Counts only folders that were listed. The atomic copy lets another thread follow the
        // progress while the scan runs.
        scan.folders += 1;
        folders_read.store(scan.folders);
        if (pause > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(pause);

        for (ListedEntry& e : listed.value()) take_entry(frame, e, main_folder, stack, scan.models);
    }
    // The stack visits the last folder pushed first, so the found order means nothing to a reader
    // until this sort.
    sort_by_name_and_path(scan.models);
    return scan;
}

fs::path jobs_cache_path(const fs::path& local_folder) { return local_folder / "jobs-list.json"; }

// Texts go through name_text because decode_jobs_cache refuses a file that is not valid UTF-8, and
// one bad name would otherwise lose the whole list.
std::string encode_jobs_cache(const JobsCache& cache) {
    JsonRecord models = JsonRecord::array();
    for (const JobMain& m : cache.scan.models)
        models.push_back(JsonRecord{{"name", name_text(m.name)},
                                    {"path", name_text(m.path)},
                                    {"folder", name_text(m.folder)},
                                    {"modified", m.modified}});
    return json_text(JsonRecord{{"root", name_text(cache.root)},
                                {"scanned_at", cache.scanned_at},
                                {"scan", JsonRecord{{"models", std::move(models)},
                                                    {"folders", cache.scan.folders},
                                                    {"unreadable", cache.scan.unreadable}}}});
}

namespace {

namespace sj = strict_json;

// The cache is ours alone: every field is required and no key may repeat.
constexpr sj::ReadFormat kJobsCacheRead{.texts = {}, .repeats = sj::Repeats::AnyRefused};

// N is deduced from the table, so the count handed to read_record cannot drift from the fields
// listed.
template <std::size_t N>
Done read_cache_record(const sj::Value& v, const std::array<sj::Field, N>& fields, const sj::FieldReader& read) {
    return sj::read_record(v, "struct JobsCache", fields, N, false, read, kJobsCacheRead);
}

// The number in each field is the slot the switch receives, so the table and the cases must change
// together; `default` stands for the last slot.
Done read_cached_main(const sj::Value& v, JobMain& m) {
    static constexpr std::array<sj::Field, 4> fields{
        {{"name", 0, true}, {"path", 1, true}, {"folder", 2, true}, {"modified", 3, true}}};
    return read_cache_record(v, fields, [&](std::size_t slot, const sj::Value& f) {
        switch (slot) {
        case 0: return sj::read_string(f, m.name, kJobsCacheRead);
        case 1: return sj::read_string(f, m.path, kJobsCacheRead);
        case 2: return sj::read_string(f, m.folder, kJobsCacheRead);
        default: return sj::read_i64(f, m.modified, kJobsCacheRead);
        }
    });
}

Done read_cached_scan(const sj::Value& v, JobScan& scan) {
    static constexpr std::array<sj::Field, 3> fields{
        {{"models", 0, true}, {"folders", 1, true}, {"unreadable", 2, true}}};
    return read_cache_record(v, fields, [&](std::size_t slot, const sj::Value& f) {
        switch (slot) {
        case 0:
            return sj::read_list(
                f,
                [&](const sj::Value& item) {
                    // The entry is added before it is read, so a bad item leaves a half-filled
                    // model behind; decode_jobs_cache then drops the whole cache.
                    scan.models.emplace_back();
                    return read_cached_main(item, scan.models.back());
                },
                kJobsCacheRead);
        case 1: return sj::read_u64(f, scan.folders, kJobsCacheRead);
        default: return sj::read_u64(f, scan.unreadable, kJobsCacheRead);
        }
    });
}

}  // namespace

// All or nothing: bad UTF-8, bad JSON or one wrong field gives none, and the partly filled `cache`
// is never returned.
std::optional<JobsCache> decode_jobs_cache(std::string_view text) {
    if (!sj::is_valid_utf8(text)) return std::nullopt;
    auto parsed = sj::parse(text);
    if (!parsed) return std::nullopt;
    const sj::Value* top = &parsed.value();
    JobsCache cache;
    static constexpr std::array<sj::Field, 3> fields{{{"root", 0, true}, {"scanned_at", 1, true}, {"scan", 2, true}}};
    const Done read = read_cache_record(*top, fields, [&](std::size_t slot, const sj::Value& f) {
        switch (slot) {
        case 0: return sj::read_string(f, cache.root, kJobsCacheRead);
        case 1: return sj::read_i64(f, cache.scanned_at, kJobsCacheRead);
        default: return read_cached_scan(f, cache.scan);
        }
    });
    if (!read) return std::nullopt;
    return cache;
}

// The root is stored as given; load_jobs_cache normalises both sides when it compares.
Done save_jobs_cache(const fs::path& path, const std::string& root, const JobScan& scan, int64_t scanned_at) {
    const std::string text = encode_jobs_cache(JobsCache{root, scanned_at, scan});
    // A sibling of our own ("jobs-list.json.{pid}-{n}.part"), flushed, then renamed over the cache.
    auto fault = write_durably(path, text, {".part", FileAccess::Private, {}});
    if (!fault) return done();
    const std::string why = os_error_text(fault->error);
    // The failed step picks the wording, and the path named is the one the fault reports, which
    // need not be `path`.
    switch (fault->step) {
    case DurableStep::CreateFolders: return failed(path_text(fault->path) + " could not be made: " + why);
    case DurableStep::Replace: return failed(path_text(fault->path) + " could not be named: " + why);
    default: return failed(path_text(fault->path) + " could not be written: " + why);
    }
}

// None covers a file that cannot be read, is over 64 MiB or does not decode, and also a list made
// for another root, so a caller needs just one fallback.
std::optional<JobsCache> load_jobs_cache(const fs::path& path, std::string_view current_root) {
    // Far more than any jobs folder's list; a larger file is scanned afresh.
    constexpr std::uint64_t kLongestCache = 64u << 20;
    auto read = files::read_up_to(path, kLongestCache);
    auto* text = read ? &read.value() : nullptr;
    if (!text || text->size() > kLongestCache) return std::nullopt;
    auto cache = decode_jobs_cache(*text);
    // A cache saved for "P:/Jobs/" still serves "p:\jobs", but after a change of jobs folder the
    // old folder's models are not given back.
    if (!cache || normalize_jobs_root(cache->root) != normalize_jobs_root(current_root)) return std::nullopt;
    return cache;
}

}  // namespace kivoro::core
