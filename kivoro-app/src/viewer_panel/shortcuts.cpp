/*
 * Turns one frame's key presses into calls on the viewer. While a walk is on or requested, Escape
 * ends it and other keys are ignored here. Otherwise the view, selection and tool keys are tested
 * in turn, so several can act in one frame, and the toast returned can come only from isolating.
 */
#include "kivoro/app/viewer_panel/shortcuts.hpp"

namespace kivoro::app {

std::optional<Toast> apply_viewer_shortcuts(ViewerPanel& v, const FrameInput& in, bool& perf_counter,
                                            WindowControl* window) {
    std::optional<Toast> toast;
    const bool escape = in.presses(Key::Escape) > 0;
    if (v.walking()) {
        if (escape) {
            v.end_walk();
            // end_walk forgets the grabbed window without releasing the cursor, so the release and
            // show commands have to come from here.
            if (window) {
                window->set_cursor_grab(false);
                window->show_cursor(true);
            }
        }
        return toast;
    }
    bool walk_key = false;
    // Either the key or its physical code may match, since Shift can turn 3 into another
    // character.
    for (const auto& e : in.events)
        if (e.type == InputEvent::Type::KeyDown && e.modifiers.shift && !e.modifiers.ctrl &&
            (e.key == Key::Num3 || e.physical == Key::Num3))
            walk_key = true;
    auto pressed = [&](Key k) { return in.presses(k) > 0; };
    const Modifiers m = in.modifiers;
    // With this button held, Shift and Space fly the camera vertically in keyboard_fly, so they
    // must not also act as shortcuts.
    const bool right_down = in.buttons[1];
    if (walk_key) v.request_walk();
    if (pressed(Key::Home)) v.go_home();
    if (m.shift && !m.ctrl && !m.alt && !right_down) {
        using S = StandardView;
        const std::pair<Key, StandardView> views[] = {{Key::N, S::North}, {Key::R, S::East}, {Key::L, S::West},
                                                      {Key::S, S::South}, {Key::T, S::Top},  {Key::B, S::Bottom},
                                                      {Key::I, S::Iso}};
        std::optional<StandardView> chosen;
        // The last match in the table wins: N and T pressed together give Top.
        for (auto [k, code] : views)
            if (pressed(k)) chosen = code;
        if (chosen) v.set_standard_view(*chosen);
    } else if (!m.shift && pressed(Key::Z)) {
        v.zoom_to_selection();
    }
    if (pressed(Key::Space) && !right_down) v.space_clear();
    if (pressed(Key::Delete) || pressed(Key::Backspace)) v.delete_key();
    if (escape) v.escape_key();
    if (!m.shift && pressed(Key::C)) v.open_comment_composer();
    if (pressed(Key::F9)) perf_counter = !perf_counter;
    for (auto [k, axis] :
         {std::pair{Key::Right, core::Axis::X}, std::pair{Key::Up, core::Axis::Y}, std::pair{Key::Left, core::Axis::Z}})
        if (pressed(k)) v.arrow_axis(axis);
    if (!m.shift) {
        if (pressed(Key::X)) v.toggle_xray();
        // I acts only on something to isolate or to bring back; with neither it does nothing.
        if (pressed(Key::I) && (v.isolated() || v.focused_object()))
            if (auto t = v.toggle_isolate()) toast = std::move(t);
        if (pressed(Key::M) || pressed(Key::L)) v.toggle_dimension_tool();
        if (pressed(Key::P)) v.toggle_projection();
    }
    return toast;
}

}  // namespace kivoro::app
