/*
 * Turns the app's settings into one text record and back, and keeps that text in a key-value
 * storage. Saving goes through settings_to_text, which swaps the session token for its protected
 * form before writing; loading goes through settings_from_text, which starts from the defaults,
 * overwrites the fields it finds and then unlocks the token. Trouble with the token costs only the
 * saved session, while a malformed record fails the whole load. The two directions share their
 * field names, and saves share one process-wide token cache behind a mutex.
 */
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/app/store/settings.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "kivoro/app/store/logging.hpp"
#include "kivoro/app/store/session_store.hpp"
#include "kivoro/app/store/settings_text.hpp"

namespace kivoro::app {

namespace {

// The protected form of the last token written, reused while the token stays
// the same, so a save that changes nothing writes the same text.
struct ProtectedTokenCache {
    std::mutex lock;
    // The first two are the lookup key and the third is the result. An empty stored text means
    // nothing has been protected yet.
    std::string key_path, token, stored;
};

// A function-local static is built on first use, and the language makes that first call safe from
// several threads. Its contents still need the lock.
ProtectedTokenCache& token_cache() {
    static ProtectedTokenCache cache;
    return cache;
}

// Gives the protected form of the token, or nothing when protecting fails. The lock is held across
// protect_token too, so two saves at once cannot mix their cache entries.
std::optional<std::string> stored_token(const dataprotect::Vault& vault, const std::string& token) {
    auto& cache = token_cache();
    std::lock_guard guard(cache.lock);
    std::string key_path = core::path_text(vault.key_path());
    // The key path is compared as well as the token, because a text made with one vault's key must
    // not be handed out for a vault that uses another.
    if (!cache.stored.empty() && cache.token == token && cache.key_path == key_path) return cache.stored;
    auto result = protect_token(vault, token);
    if (!result.ok()) {
        log_for(settings_log_target)->warn("The sign-in is not kept for the next start: {}", result.error().text);
        return std::nullopt;
    }
    // Reached only after success, so a failed attempt leaves the previous entry whole.
    cache.key_path = key_path;
    cache.token = token;
    cache.stored = result.value();
    return cache.stored;
}

// Replaces the list instead of adding to it, so values already in the target do not survive. When
// an item is not a text, reading stops and the list keeps what was read so far plus one empty
// entry.
core::Done read_texts(const TextValue& v, std::vector<std::string>& out) {
    out.clear();
    return read_list(v, [&](const TextValue& item) {
        out.emplace_back();
        return read_text(item, out.back());
    });
}

// The file's tier number: 0 .. 3 name a tier; any other (the not-chosen
// number among them) leaves none chosen.
core::Done read_tier(const TextValue& v, std::optional<Tier>& out) {
    // A value that is not an unsigned integer returns an error and leaves the caller's tier
    // untouched. A number such as 4 is no error: it clears the tier.
    uint64_t number = tier_not_chosen;
    core::Done read = read_u64(v, number);
    if (!read.ok()) return read;
    if (number <= tier_number(Tier::Ultra)) out = static_cast<Tier>(number);
    else out.reset();
    return read;
}

}  // namespace

// Each field name here has to match a name tested in settings_from_text, since a name unknown
// there is skipped without an error.
std::string settings_to_text(const Settings& s, const dataprotect::Vault& vault) {
    // Works on a copy, so the caller's settings keep the usable token while the copy receives the
    // protected one.
    std::optional<core::Session> session = s.saved_session;
    if (session) {
        auto stored = stored_token(vault, session->token);
        if (stored) session->token = *stored;
        else session.reset();
    }
    std::string out;
    RecordWriter r(out);
    write_text(r.field("client_id"), s.client_id);
    write_uint(r.field("tier"), s.tier ? tier_number(*s.tier) : tier_not_chosen);
    write_bool(r.field("auto_quality"), s.auto_quality);
    write_bool(r.field("show_edges"), s.show_edges);
    write_bool(r.field("show_shadows"), s.show_shadows);
    write_f32(r.field("gamma"), s.gamma);
    write_text(r.field("last_dir"), s.last_dir);
    write_list(r.field("weld_done"), s.weld_done, [](std::string& o, const std::string& key) { write_text(o, key); });
    // Left out when empty; reading then finds no such field and keeps the default.
    if (!s.annotations.empty()) write_legacy_annotations(r.field("annotations"), s.annotations);
    write_publisher_settings(r.field("publisher"), s.publisher);
    write_bool(r.field("mobile_toolbar_collapsed"), s.mobile_toolbar_collapsed);
    write_bool(r.field("touch_help_shown"), s.touch_help_shown);
    write_bool(r.field("system_keyboard"), s.system_keyboard);
    write_f32(r.field("magnifier_zoom"), s.magnifier_zoom);
    write_optional(r.field("saved_session"), session, write_session);
    write_optional(r.field("saved_manifest"), s.saved_manifest, write_manifest);
    write_sorting(r.field("project_sort"), s.project_sort);
    r.close();
    return out;
}

// No field is required, so a text that lacks some of them still loads, with defaults in the gaps.
core::Outcome<Settings> settings_from_text(std::string_view text, const dataprotect::Vault& vault) {
    auto parsed = parse_text_value(text);
    if (!parsed.ok()) return parsed.error();
    Settings s = Settings::defaults();
    core::Done read = read_record(
        parsed.value(), "Settings", {}, [&](const std::string& n, const TextValue& v) -> std::optional<core::Done> {
            if (n == "client_id") return read_text(v, s.client_id);
            if (n == "tier") return read_tier(v, s.tier);
            if (n == "auto_quality") return read_bool(v, s.auto_quality);
            if (n == "show_edges") return read_bool(v, s.show_edges);
            if (n == "show_shadows") return read_bool(v, s.show_shadows);
            if (n == "gamma") return read_f32(v, s.gamma);
            if (n == "last_dir") return read_text(v, s.last_dir);
            if (n == "weld_done") return read_texts(v, s.weld_done);
            if (n == "annotations") {
                auto annotations = read_legacy_annotations(v);
                if (!annotations) return core::Done(annotations.error());
                s.annotations = std::move(annotations.value());
                return core::done();
            }
            if (n == "publisher") return read_publisher_settings(v, s.publisher);
            if (n == "mobile_toolbar_collapsed") return read_bool(v, s.mobile_toolbar_collapsed);
            if (n == "touch_help_shown") return read_bool(v, s.touch_help_shown);
            if (n == "system_keyboard") return read_bool(v, s.system_keyboard);
            if (n == "magnifier_zoom") return read_f32(v, s.magnifier_zoom);
            if (n == "saved_session") {
                bool present = false;
                core::Session session;
                auto e = read_optional(v, present, [&](const TextValue& x) { return read_session(x, session); });
                // The session may be half filled if its reader failed, but the error returned next
                // makes the whole load fail, so it is not seen.
                if (present) s.saved_session = std::move(session);
                else s.saved_session.reset();
                return e;
            }
            if (n == "saved_manifest") {
                bool present = false;
                core::Manifest manifest;
                auto e = read_optional(v, present, [&](const TextValue& x) { return read_manifest(x, manifest); });
                if (present) s.saved_manifest = std::move(manifest);
                else s.saved_manifest.reset();
                return e;
            }
            if (n == "project_sort") return read_sorting(v, s.project_sort);
            // Tells read_record that the name is unknown, which it passes over.
            return std::nullopt;
        });
    if (!read) return read.error();
    // Runs after the whole record is read, when the token still holds its protected form. A token
    // that cannot be unlocked removes the session and leaves the other settings in force.
    if (s.saved_session) {
        auto token = unprotect_token(vault, s.saved_session->token);
        if (!token.ok()) {
            log_for(settings_log_target)
                ->warn("The kept sign-in could not be unlocked, so it is dropped: {}", token.error().text);
            s.saved_session.reset();
        } else {
            s.saved_session->token = std::move(token.value());
        }
    }
    return s;
}

// Returns nothing both when the key is absent and when its text cannot be read, so callers cannot
// tell the two apart by the result.
std::optional<Settings> load_settings(KvStorage& storage, std::string_view key, const dataprotect::Vault& vault) {
    auto text = storage.get(key);
    if (!text) return std::nullopt;
    auto result = settings_from_text(*text, vault);
    // The unreadable text is copied under the key with ".unreadable" added, so a later save under
    // the original key does not overwrite the only copy. Whether that copy succeeds is ignored.
    if (!result.ok()) {
        log_for(settings_log_target)->debug("The stored settings could not be read: {}", result.error().message);
        (void)storage.set(std::string(key) + ".unreadable", *text);
        return std::nullopt;
    }
    return std::move(result.value());
}

core::Done store_settings(KvStorage& storage, std::string_view key, const Settings& settings,
                          const dataprotect::Vault& vault) {
    return storage.set(key, settings_to_text(settings, vault));
}

// Puts the built-in address over whatever the settings or the saved session held, and fills in a
// tier only when none is chosen.
void apply_start_rules(Settings& settings) {
    settings.server_url = std::string(site_url);
    if (settings.saved_session) settings.saved_session->server = std::string(site_url);
    if (!settings.tier) settings.tier = Tier::High;
}

}  // namespace kivoro::app
