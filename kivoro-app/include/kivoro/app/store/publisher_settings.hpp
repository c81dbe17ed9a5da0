// Publisher settings: what the publisher screen and the publishing jobs need
// to find the local folders, start SketchUp, reach the company server over
// SSH and remember trusted server keys and the saved password. Stored as the
// `publisher` field of the settings record (see settings.hpp); read and
// written with it in the settings text form (settings_text.hpp).
// A plain value; one thread at a time per record. Nothing fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/base/site.hpp"
#include "kivoro/publishing/publisher_settings.hpp"

namespace kivoro::app {

// The program's own site address (a build setting: define KIVORO_SITE_URL).
// Seeds the never-stored `server_url` of the settings and stands in for an
// empty `viewer_site`.
inline constexpr std::string_view site_url = kivoro::core::site_url;

using core::default_jobs_root;
using core::default_remote_root;
using core::PublisherSettings;
using remote::KnownHosts;

using core::effective_jobs_root;
using core::effective_remote_root;
using core::effective_viewer_site;

// The effective copy the jobs work on and the saved SSH password live with
// the publishing core: kivoro/publishing/vault.hpp.

// The record in the settings text form (thirteen fields in order, without
// `ssh_password`), and its reader: missing fields keep their defaults, a
// stored `ssh_password` is dropped as unknown. The reader gives "" or a fault.
struct TextValue;
void write_publisher_settings(std::string& out, const PublisherSettings& settings);
core::Done read_publisher_settings(const TextValue& value, PublisherSettings& out);

}  // namespace kivoro::app
