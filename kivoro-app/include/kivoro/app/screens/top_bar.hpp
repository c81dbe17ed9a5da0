// The top bar (desktop row and compact touch row) with the update banner at
// its right end. Drawn from the values given; the clicks come back as one
// frame's requests that the shell applies (sign-out, sign-in, "Library",
// the viewer/publisher switch, "Open file…", the restart).
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <optional>
#include <string>

#include "kivoro/app/uikit/open_file.hpp"
#include "kivoro/app/store/settings.hpp"
#include "kivoro/core/account/auth.hpp"

namespace kivoro::app {

// What the update banner shows: the shared update status as copied this frame.
struct UpdateBannerView {
    enum class Kind { Other, Downloading, Ready };
    Kind kind = Kind::Other;
    int percent = 0;      // 0..100 while downloading
    std::string version;  // the ready version
};

struct TopBarView {
    const core::Session* session = nullptr;
    bool staff = false;  // the session is the staff login
    bool publisher_shown = false;
    bool model_open = false;
    std::optional<UpdateBannerView> update;  // none: not an installed copy
    Settings* settings = nullptr;            // "Open file…" keeps its folder here (none: no button)
};

struct TopBarRequests {
    bool sign_out = false;
    bool sign_in = false;  // back to the sign-in screen (no session)
    std::optional<bool> show_publisher;
    bool library = false;  // close the open model
    OpenFileRequest file;  // "Open file…": the chosen file, or why the dialog failed
    bool restart = false;
};

// The name shown for the account: display name, else client id.
std::string account_name(const core::Session& session);

// The desktop row, left to right, with a right-to-left group at the end.
TopBarRequests top_bar(const TopBarView& view);
// The compact touch row: the product name, then "Sign out" (or "Sign in") and the account name.
TopBarRequests touch_top_bar(const TopBarView& view);
// The update control; sets `restart` on its button.
void update_banner(const std::optional<UpdateBannerView>& update, bool& restart);

}  // namespace kivoro::app
