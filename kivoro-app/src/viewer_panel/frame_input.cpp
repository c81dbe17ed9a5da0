/*
 * Cuts queued window events into per-frame batches and turns a batch into pointer, button and key
 * state, then into ImGui's IO fields. take_frame_events ends a batch early so that a quick press
 * and release land in different frames. apply_held_state folds the batch into FrameInput and into
 * the caller's held array, both of which carry state from one frame to the next. It has to run
 * before feed_imgui, which copies its results, and feed_imgui has to run before ImGui's NewFrame.
 */
#include "kivoro/app/viewer_panel/frame_input.hpp"

#include <imgui.h>

#include <algorithm>
#include <set>

namespace kivoro::app {

// Counts KeyDown events in this frame's batch, not whether the key is held. Repeated KeyDowns may
// share a batch, so three of them give 3, while a key held without a new event gives 0.
int FrameInput::presses(Key key) const {
    int n = 0;
    for (const auto& e : events)
        if (e.type == InputEvent::Type::KeyDown && e.key == key) ++n;
    return n;
}

// The first matching event decides. A negative event time means it carries no time of its own, so
// the frame's time stands in, as it does when nothing matches.
double FrameInput::button_time(PointerButton b, bool pressed) const {
    for (const auto& e : events)
        if (e.type == InputEvent::Type::PointerButton && e.button == b && e.pressed == pressed)
            return e.time >= 0 ? e.time : time;
    return time;
}

// Moves events from the front of the queue until one would hide a change made earlier in the
// batch; that one and those behind it wait, in order, for the next call. With left press, left
// release, move queued, the first call returns the press and the second returns the release and
// the move. Both sets start empty, so a non-empty queue gives up at least one event per call.
std::vector<InputEvent> take_frame_events(std::deque<InputEvent>& queue) {
    std::vector<InputEvent> out;
    std::set<PointerButton> buttons;
    std::set<Key> keys;
    while (!queue.empty()) {
        const InputEvent& e = queue.front();
        if (e.type == InputEvent::Type::PointerButton) {
            if (!buttons.insert(e.button).second) break;
        } else if (e.type == InputEvent::Type::KeyUp) {
            if (keys.count(e.key)) break;  // its press shows for one frame first
        } else if (e.type == InputEvent::Type::KeyDown) {
            keys.insert(e.key);
        }
        // The reference e points into the queue and dies with pop_front, so the copy has to come
        // first.
        out.push_back(queue.front());
        queue.pop_front();
    }
    return out;
}

namespace {

// A button's press or release at its position; a press also keeps the gap
// since that button's last press.
void note_button(FrameInput& input, const InputEvent& e) {
    input.pointer = e.position;
    const size_t b = button_index(e.button);
    input.buttons[b] = e.pressed;
    if (e.pressed) {
        const double t = e.time >= 0 ? e.time : input.time;
        // Must read last_press_time before the next line overwrites it. A press at 10.2 after one
        // at 10.0 gives a gap of 0.2; the clamp keeps a clock that steps back from giving a
        // negative gap, which would read as no press.
        input.press_gap[b] = std::max(t - input.last_press_time[b], 0.0);
        input.last_press_time[b] = t;
    }
}

}  // namespace

void apply_held_state(FrameInput& input, std::array<bool, static_cast<size_t>(Key::Count)>& held) {
    // -1 marks a button without a press in this batch; feed_imgui acts on gaps of zero or more.
    input.press_gap.fill(-1.0);
    for (const auto& e : input.events) {
        switch (e.type) {
        case InputEvent::Type::KeyDown:
        case InputEvent::Type::KeyUp: held[static_cast<size_t>(e.key)] = e.type == InputEvent::Type::KeyDown; break;
        case InputEvent::Type::PointerMove:
            input.pointer = e.position;
            input.pointer_inside = true;
            break;
        case InputEvent::Type::PointerButton: note_button(input, e); break;
        case InputEvent::Type::PointerGone: input.pointer_inside = false; break;
        case InputEvent::Type::FocusGained: input.focused = true; break;
        case InputEvent::Type::FocusLost:
            input.focused = false;
            // A key still down when focus goes would otherwise stay held until a KeyUp for it
            // arrived.
            held.fill(false);
            break;
        case InputEvent::Type::CloseRequested: input.close_requested = true; break;
        default: break;
        }
    }
    // Modifiers are read after the loop, so they show the state at the end of the batch.
    auto down = [&](Key k) { return held[static_cast<size_t>(k)]; };
    input.modifiers.shift = down(Key::LeftShift) || down(Key::RightShift);
    input.modifiers.ctrl = down(Key::LeftCtrl) || down(Key::RightCtrl);
    input.modifiers.alt = down(Key::LeftAlt) || down(Key::RightAlt);
    input.ctrl_print_down = input.modifiers.ctrl && down(Key::Print);
}

void feed_imgui(const FrameInput& input, ImGuiIO& io) {
    static bool mapped = false;
    // The Tab entry is checked as well as the flag, so an ImGuiIO that lacks the mapping, such as
    // one from a new context, gets it too.
    if (!mapped || io.KeyMap[ImGuiKey_Tab] != static_cast<int>(Key::Tab)) {
        const std::pair<int, Key> map[] = {{ImGuiKey_Tab, Key::Tab},
                                           {ImGuiKey_LeftArrow, Key::Left},
                                           {ImGuiKey_RightArrow, Key::Right},
                                           {ImGuiKey_UpArrow, Key::Up},
                                           {ImGuiKey_DownArrow, Key::Down},
                                           {ImGuiKey_PageUp, Key::PageUp},
                                           {ImGuiKey_PageDown, Key::PageDown},
                                           {ImGuiKey_Home, Key::Home},
                                           {ImGuiKey_End, Key::End},
                                           {ImGuiKey_Insert, Key::Insert},
                                           {ImGuiKey_Delete, Key::Delete},
                                           {ImGuiKey_Backspace, Key::Backspace},
                                           {ImGuiKey_Space, Key::Space},
                                           {ImGuiKey_Enter, Key::Enter},
                                           {ImGuiKey_Escape, Key::Escape},
                                           {ImGuiKey_KeyPadEnter, Key::KeypadEnter},
                                           {ImGuiKey_A, Key::A},
                                           {ImGuiKey_C, Key::C},
                                           {ImGuiKey_V, Key::V},
                                           {ImGuiKey_X, Key::X},
                                           {ImGuiKey_Y, Key::Y},
                                           {ImGuiKey_Z, Key::Z}};
        for (auto [imgui_key, ours] : map) io.KeyMap[imgui_key] = static_cast<int>(ours);
        mapped = true;
    }
    io.DisplaySize = ImVec2(input.screen_points[0], input.screen_points[1]);
    io.DisplayFramebufferScale = ImVec2(input.pixels_per_point, input.pixels_per_point);
    // ImGui needs a positive step, so a zero or negative delta becomes a 60th of a second. The
    // press times below use this value: clock 5.0, step 0.016 and gap 0.2 store 4.816, and
    // NewFrame at 5.016 sees 0.2 again.
    io.DeltaTime = input.delta > 0.0f ? input.delta : 1.0f / 60.0f;
    // NewFrame advances ImGui's clock by DeltaTime and then compares it with the last press's time.
    for (int b = 0; b < 3; ++b)
        if (input.press_gap[static_cast<size_t>(b)] >= 0)
            io.MouseClickedTime[b] = ImGui::GetTime() + io.DeltaTime - input.press_gap[static_cast<size_t>(b)];
    for (const auto& e : input.events) {
        switch (e.type) {
        case InputEvent::Type::KeyDown:
        case InputEvent::Type::KeyUp: io.KeysDown[static_cast<int>(e.key)] = e.type == InputEvent::Type::KeyDown; break;
        case InputEvent::Type::Text: io.AddInputCharactersUTF8(e.text.c_str()); break;
        case InputEvent::Type::Wheel:
            io.MouseWheelH += e.wheel[0];
            io.MouseWheel += e.wheel[1];
            break;
        case InputEvent::Type::FocusLost: std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false); break;
        default: break;
        }
    }
    // ImGui reads -FLT_MAX as no mouse position, so nothing stays hovered once the pointer has
    // left.
    io.MousePos = input.pointer_inside ? ImVec2(input.pointer[0], input.pointer[1]) : ImVec2(-FLT_MAX, -FLT_MAX);
    for (int b = 0; b < 3; ++b) io.MouseDown[b] = input.buttons[static_cast<size_t>(b)];
    io.KeyShift = input.modifiers.shift;
    io.KeyCtrl = input.modifiers.ctrl;
    io.KeyAlt = input.modifiers.alt;
    io.KeySuper = false;
}

}  // namespace kivoro::app
