/*
 * Gives the remote root, jobs root and viewer site to use, replacing each blank setting with its
 * built-in default.
 */
#include "kivoro/publishing/publisher_settings.hpp"

#include "kivoro/core/base/unicode.hpp"

namespace kivoro::core {

namespace {

// Whitespace alone counts as blank; other values come back untrimmed, exactly as set.
std::string or_default(const std::string& value, std::string_view fallback) {
    return unicode::trim(value).empty() ? std::string(fallback) : value;
}

}  // namespace

std::string effective_remote_root(const PublisherSettings& s) { return or_default(s.remote_root, default_remote_root); }
std::string effective_jobs_root(const PublisherSettings& s) { return or_default(s.jobs_root, default_jobs_root); }
std::string effective_viewer_site(const PublisherSettings& s) { return or_default(s.viewer_site, site_url); }

}  // namespace kivoro::core
