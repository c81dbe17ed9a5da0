// The GL back end's part of a frame's start, with the fonts' texture made
// here: one channel of coverage, sampled as white with that coverage as its
// alpha, the same colours as the back end's own RGBA texture at a quarter of
// the pixels for the first frame to make. UI thread, with the window's GL
// context current and the GUI context made; nothing fails (as the back end's
// own start of a frame).
#pragma once

namespace kivoro::app {

// Starts the back end's frame. When the fonts have no texture (the first
// frame, and after they were built again and theirs was dropped), it makes
// the back end's device objects or texture first, then the fonts' pixels
// as the texture's, and frees the atlas's copy of them.
void begin_gl_backend_frame();

}  // namespace kivoro::app
