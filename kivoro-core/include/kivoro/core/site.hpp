// The program's own site address, a build setting (-DKIVORO_SITE_URL=...):
// the account server the viewer signs in to and the base of its links.
#pragma once

#include <string_view>

#ifndef KIVORO_SITE_URL
#define KIVORO_SITE_URL "https://www.calvorin.com"
#endif

namespace kivoro::core {

inline constexpr std::string_view site_url = KIVORO_SITE_URL;

}  // namespace kivoro::core
