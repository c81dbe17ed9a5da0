// "Privacy policy": the site's privacy page (core::privacy_link) as a button
// (at least min(available width, 260) wide, 44 high; touch screens) or as a
// link whose hover text is the address. A click opens the address in the
// browser. With `show_address` the address follows as a small label without
// its "https://".
// UI thread only (Dear ImGui and the browser opener). Nothing is reported: a
// browser that does not open says nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kivoro/core/base/site.hpp"

namespace kivoro::app {

// True when it was clicked (the address has been handed to the browser).
bool privacy_policy_link(bool as_button, bool show_address, std::string_view site = core::site_url);

// Opens an address in the user's browser (SDL_OpenURL); tests put a recorder
// in its place (nullptr puts the browser back).
void open_in_browser(const std::string& address);
void set_browser_opener(std::function<void(const std::string&)> opener);

}  // namespace kivoro::app
