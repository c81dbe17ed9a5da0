// The settings record: what the program remembers about its user between
// runs, kept as one settings text under the key "settings" of the window
// shell's storage. The session token inside it is stored protected by the
// user's data-protection vault. Used on the UI thread only.
// Loading gives none when unreadable (logged), storing "" or the failure text;
// nothing throws.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/app/store/kv_storage.hpp"
#include "kivoro/app/store/publisher_settings.hpp"
#include "kivoro/app/store/tier.hpp"
#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/account/projects.hpp"
#include "kivoro/dataprotect.hpp"

namespace kivoro::app {

inline constexpr std::string_view settings_key = "settings";
inline constexpr std::string_view settings_log_target = "calvorin_kivoro::app";
// The settings file's tier number when none was chosen.
inline constexpr uint64_t tier_not_chosen = std::numeric_limits<uint64_t>::max();

struct Settings {
    std::string client_id;
    std::optional<Tier> tier;  // none until chosen (the start rules choose High)
    bool auto_quality = true;
    bool show_edges = true;
    bool show_shadows = true;
    float gamma = 1.4f;
    std::string last_dir;
    std::vector<std::string> weld_done;
    AnnotationMap annotations;  // legacy; handed to the annotation store at start
    PublisherSettings publisher;
    bool mobile_toolbar_collapsed = false;
    bool touch_help_shown = false;
    bool system_keyboard = false;
    float magnifier_zoom = 4.0f;
    std::optional<core::Session> saved_session;
    std::optional<core::Manifest> saved_manifest;
    core::Sorting project_sort;

    // Never stored: the account server's address, always site_url.
    std::string server_url = std::string(site_url);

    // The defaults (the record above as initialised). Cannot fail.
    static Settings defaults() { return Settings{}; }
    bool operator==(const Settings&) const = default;
};

// The compact settings text. The session token is written protected; when it
// cannot be protected the session is left out (stored as None) and a warning
// without the token is logged. `annotations` is written only while it holds
// entries the annotation store has not taken yet.
std::string settings_to_text(const Settings& settings, const dataprotect::Vault& vault);

// Reads a settings text; fields it lacks take their defaults. Any fault makes
// the whole text unreadable and gives its description. A stored token that no
// longer unlocks drops the kept session (logged), keeping the other fields.
core::Outcome<Settings> settings_from_text(std::string_view text, const dataprotect::Vault& vault);

// The settings stored under `key`, or none (no entry, or an unreadable text:
// the reason is logged at debug level and the text is kept under
// "<key>.unreadable" so the next save does not lose it).
std::optional<Settings> load_settings(KvStorage& storage, std::string_view key, const dataprotect::Vault& vault);

// Writes the settings text under `key`; a failure is the storage's.
core::Done store_settings(KvStorage& storage, std::string_view key, const Settings& settings,
                          const dataprotect::Vault& vault);

// What the application start does right after loading: `server_url` and the
// kept session's `server` become site_url; a tier not chosen becomes High.
void apply_start_rules(Settings& settings);

// The tier in use: the chosen one, else High (what the start rules choose).
inline Tier chosen_tier(const Settings& settings) { return settings.tier.value_or(Tier::High); }

}  // namespace kivoro::app
