// One frame's input as the program sees it, whatever produced it (the SDL
// window or the ui driver): keys with their own modifiers and repeat flag,
// typed text, pointer moves, presses with click counts, wheel, touch (a lone
// finger is the pointer, several make one gesture), Back, focus and close.
// feed_imgui hands it to Dear ImGui; take_frame_events splits a queue so that
// a press and its release never fall into one frame (ImGui 1.86 reads states).
// Plain values; built and read on the UI thread. Nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct ImGuiIO;

namespace kivoro::app {

enum class Key : uint16_t {
    None = 0,
    A,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    Num0,
    Num1,
    Num2,
    Num3,
    Num4,
    Num5,
    Num6,
    Num7,
    Num8,
    Num9,
    Escape,
    Enter,
    KeypadEnter,
    Tab,
    Backspace,
    Delete,
    Insert,
    Space,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    Print,
    Back,
    LeftShift,
    RightShift,
    LeftCtrl,
    RightCtrl,
    LeftAlt,
    RightAlt,
    Count
};

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool operator==(const Modifiers&) const = default;
};

// The pointer's buttons; FrameInput's per-button arrays are indexed by `button_index`.
enum class PointerButton : uint8_t { Primary, Secondary, Middle };
constexpr size_t button_index(PointerButton b) { return static_cast<size_t>(b); }

struct InputEvent {
    enum class Type {
        KeyDown,
        KeyUp,
        Text,
        PointerMove,
        PointerButton,
        Wheel,
        Gesture,
        PointerGone,
        FocusGained,
        FocusLost,
        CloseRequested
    };
    Type type = Type::PointerMove;
    Key key = Key::None;       // keys: the logical key
    Key physical = Key::None;  // keys: the key at that place on a US layout
    Modifiers modifiers;       // keys: held with this key
    bool repeat = false;
    std::string text;                 // Text: UTF-8
    std::array<float, 2> position{};  // pointer and gesture centre, points
    std::array<float, 2> motion{};    // PointerMove: raw mouse motion (none for a warp's own move)
    PointerButton button = PointerButton::Primary;
    bool pressed = false;          // PointerButton
    int clicks = 1;                // PointerButton: 2 for a double click
    std::array<float, 2> wheel{};  // Wheel: points (x, y)
    float zoom = 1.0f;             // Gesture: factor
    float rotation = 0.0f;         // Gesture: radians
    int fingers = 0;               // Gesture
    bool regrip = false;           // Gesture: the first since a finger landed or lifted
    bool touch = false;            // came from a finger
    double time = -1.0;            // when it happened, GUI clock seconds; negative: unknown (the frame's time)
};

struct FrameInput {
    double time = 0.0;  // GUI clock, seconds
    float delta = 1.0f / 60.0f;
    float pixels_per_point = 1.0f;
    std::array<float, 2> screen_points{1360.0f, 860.0f};
    std::vector<InputEvent> events;
    Modifiers modifiers;  // held now
    std::array<float, 2> pointer{-1.0f, -1.0f};
    bool pointer_inside = false;
    std::array<bool, 3> buttons{};
    bool focused = true;
    bool ctrl_print_down = false;  // Ctrl and Print Screen both held now
    bool close_requested = false;
    // Pointer buttons by their events' times: the latest press of each, and for a
    // button pressed in this frame the seconds since the press before it.
    std::array<double, 3> last_press_time{-1e9, -1e9, -1e9};
    std::array<double, 3> press_gap{-1.0, -1.0, -1.0};  // negative: no press in this frame

    // Presses of `key` in this frame (repeats count).
    int presses(Key key) const;
    // When this frame's press (or release) of `button` happened; the frame's time when none came or its time is
    // unknown.
    double button_time(PointerButton button, bool pressed) const;
};

// Takes events off the front of `queue` for one frame: stops before a
// pointer button or key changes a second time. Everything else waits.
std::vector<InputEvent> take_frame_events(std::deque<InputEvent>& queue);

// Updates the held state (modifiers, pointer, buttons, the press times) in
// `input` from its events; `input.time` is this frame's time.
void apply_held_state(FrameInput& input, std::array<bool, static_cast<size_t>(Key::Count)>& held);

// Feeds Dear ImGui's IO from the frame: display size and scale, time step,
// pointer, buttons, wheel, keys (our Key values are the KeysDown indices),
// modifiers and text. ImGui counts a press as a double click by the time since
// the last one; it is given the events' own gap, not the frames' (a slow frame
// carries several presses, each into a frame of its own). Call before NewFrame.
void feed_imgui(const FrameInput& input, ImGuiIO& io);

}  // namespace kivoro::app
