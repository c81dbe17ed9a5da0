// The publisher's part of the settings: the local folders, SketchUp, the
// company server over SSH, its trusted keys and the saved password. A plain
// record read by the publishing jobs; the application's store reads and
// writes it with the rest of the settings.
// A plain value; one thread at a time per record (jobs read their own copy).
// Nothing fails.
#pragma once

#include <string>
#include <string_view>

#include "kivoro/core/base/site.hpp"
#include "kivoro/remote/host_keys.hpp"

namespace kivoro::core {

using remote::KnownHosts;

inline constexpr std::string_view default_remote_root = "/srv/calvorin-kivoro";
inline constexpr std::string_view default_jobs_root = "P:\\Jobs";

struct PublisherSettings {
    // Stored fields, in their stored order.
    std::string sources_root;
    std::string archive_root;
    std::string ssh_host;
    std::string ssh_user;
    std::string ssh_password_saved;  // protected password, lower-case hex
    std::string ssh_password_for;    // "<user>@<known-host label>"
    KnownHosts ssh_known_hosts;
    std::string remote_root;
    std::string sketchup_exe;
    std::string jobs_root;
    std::string viewer_site;
    bool publish_after_upload = false;
    bool open_in_place = false;

    // Never stored: the password as typed, in memory for this run only.
    std::string ssh_password;

    bool operator==(const PublisherSettings&) const = default;
};

// Values that stand in for fields that are empty after trimming white space:
// `remote_root` -> "/srv/calvorin-kivoro", `jobs_root` -> "P:\Jobs",
// `viewer_site` -> the site address. Non-empty fields come back as stored.
// (SketchUp's program is found by `find_sketchup_exe`.)
std::string effective_remote_root(const PublisherSettings& settings);
std::string effective_jobs_root(const PublisherSettings& settings);
std::string effective_viewer_site(const PublisherSettings& settings);

}  // namespace kivoro::core
