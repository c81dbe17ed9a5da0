// Publisher settings: what the publisher screen and the publishing jobs need
// to find the local folders, start SketchUp, reach the company server over
// SSH and remember trusted server keys and the saved password. Stored as the
// `publisher` field of the settings record (see settings.hpp); read and
// written with it in the settings text form (settings_text.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/core/base/site.hpp"
#include "kivoro/core/publishing/publisher_settings.hpp"

namespace kivoro::dataprotect {
class Vault;
}

namespace kivoro::app {

// The program's own site address (a build setting: define KIVORO_SITE_URL).
// Seeds the never-stored `server_url` of the settings and stands in for an
// empty `viewer_site`.
inline constexpr std::string_view site_url = kivoro::core::site_url;

using core::PublisherSettings;
using core::default_jobs_root;
using core::default_remote_root;
using remote::KnownHosts;

// Values that stand in for fields that are empty after trimming white space.
// `remote_root` -> "/srv/calvorin-kivoro"; `jobs_root` -> "P:\Jobs";
// `viewer_site` -> site_url; `sketchup_exe` -> the Program Files folder (from
// the environment's ProgramFiles, else "C:\Program Files") followed by
// "\SketchUp\SketchUp 2026\SketchUp.exe". Non-empty fields come back as stored.
std::string effective_remote_root(const PublisherSettings& settings);
std::string effective_jobs_root(const PublisherSettings& settings);
std::string effective_viewer_site(const PublisherSettings& settings);
std::string effective_sketchup_exe(const PublisherSettings& settings);

// The host part of an address such as "https://host:8443/path" ("host");
// empty when the address has none. Bracketed IPv6 hosts keep their brackets.
std::string host_of_url(std::string_view url);

// The copy the publisher screen and the jobs work on: an `ssh_host` that is
// empty after trimming becomes the host part of `server_url`; every other
// field, `ssh_password` included, is copied as it is.
PublisherSettings effective_copy(const PublisherSettings& settings, std::string_view server_url);

// The saved SSH password. `login` is the login label of the effective copy:
// "<trimmed user>@<known-host label>" (see login_label), none when there is
// no usable host or the user is empty. The saved pair is always set and
// emptied together; secrets never reach a log.
std::optional<std::string> login_label(std::string_view user, std::string_view known_host_label);
// Fills an empty `ssh_password` from the saved one when it belongs to `login`;
// a saved password that no longer unlocks empties the saved pair.
void restore_saved_password(PublisherSettings& settings, const std::optional<std::string>& login,
                            const dataprotect::Vault& vault);
// After a login that worked: keeps `ssh_password` protected for `login`
// unless that is what is saved already. A failed protection changes nothing.
void save_password(PublisherSettings& settings, const std::optional<std::string>& login,
                   const dataprotect::Vault& vault);
// "Forget saved password": empties the saved pair; the typed password stays.
void forget_saved_password(PublisherSettings& settings);
// After the server refused the login: when the typed password is the saved
// one, all three are emptied and true is returned (the user types it again).
bool drop_refused_password(PublisherSettings& settings, const dataprotect::Vault& vault);

// The record in the settings text form (thirteen fields in order, without
// `ssh_password`), and its reader: missing fields keep their defaults, a
// stored `ssh_password` is dropped as unknown. The reader gives "" or a fault.
struct TextValue;
void write_publisher_settings(std::string& out, const PublisherSettings& settings);
std::string read_publisher_settings(const TextValue& value, PublisherSettings& out);

}  // namespace kivoro::app
