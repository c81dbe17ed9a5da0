// The program's own site address, a build setting (-DKIVORO_SITE_URL=...):
// the account server the viewer signs in to and the base of its links.
// Constants; any thread. Nothing fails.
#pragma once

#include <string>
#include <string_view>

#ifndef KIVORO_SITE_URL
#define KIVORO_SITE_URL "https://www.calvorin.com"
#endif

namespace kivoro::core {

inline constexpr std::string_view site_url = KIVORO_SITE_URL;

// Trims (Unicode white space), drops every trailing "/", and puts "https://"
// in front unless the text begins with "http://" or "https://" exactly.
std::string server_base_url(std::string_view server_text);

}  // namespace kivoro::core
