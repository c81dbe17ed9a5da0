// The comment composer: the body of the "Add comment" window, over the
// viewer's comment being written. Enter places (it never inserts a line
// break), Shift+Enter breaks the line at the caret, Escape cancels; at most
// 2,000 code points. The window host applies what it reports.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <cstddef>
#include <string>

#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

inline constexpr size_t kCommentLimit = 2000;

struct ComposerResult {
    bool place = false;
    bool cancel = false;
};

// The body for this frame; `enter` / `escape`: the frame's input holds a
// press of that key (`shift`: Shift held with it).
ComposerResult comment_composer(std::string& text, bool enter, bool shift, bool escape);
// The host's part: place → the trimmed text becomes the pending comment
// (replacing any), cancel → the text is dropped; either closes the composer.
void apply_composer(Viewer& viewer, const ComposerResult& result);
// The "Add comment" window (centred, 460 wide) while a comment is being written.
void comment_window(Viewer& viewer, bool enter, bool shift, bool escape);

}  // namespace kivoro::app
