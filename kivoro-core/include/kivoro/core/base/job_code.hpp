// Job codes, the project codes users type or paste, and the links of the
// program's web site. Pure functions over texts; any thread.
// A text that is not a code gives none; nothing throws.
#pragma once

#include "kivoro/core/base/site.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kivoro::core {

// The site address used when the caller's site text is blank (a setting).
inline constexpr std::string_view kDefaultSiteAddress = site_url;

// Trimmed and upper-cased (full Unicode rules): five ASCII digits and two
// ASCII digits or capitals, or eight ASCII digits; otherwise none.
std::optional<std::string> parse_job_code(std::string_view text);
// A job code typed as it is, or found after an "id=" of a pasted link.
std::optional<std::string> parse_project_code(std::string_view text);
// The text the project-code field holds after an edit.
std::string filter_code_input(std::string_view text);

// {site}/viewer/main/?id={percent-encoded trimmed code}
std::string viewer_link(std::string_view site_text, std::string_view code);
std::string privacy_link(std::string_view site_text);
std::string installer_link(std::string_view site_text);

}  // namespace kivoro::core
