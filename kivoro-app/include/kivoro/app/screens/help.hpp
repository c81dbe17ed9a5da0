// The desktop help windows: "Keyboard shortcuts" (a keyboard and mouse
// picture whose keys carry their action and category colour and brighten
// while held) and "Viewer help" (the version and update line, the tools with
// their shortcuts, navigation and the other viewer keys).
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/store/update_settings.hpp"

namespace kivoro::app {

// The keys a caption belongs to (the shell maps them to its own key codes).
enum class ShortcutKeyName : uint8_t {
    None,
    W,
    A,
    S,
    D,
    I,
    P,
    L,
    Z,
    X,
    C,
    Escape,
    Delete,
    Backspace,
    Enter,
    Space,
    Left,
    Up,
    Down,
    Right,
};

// What a drawn key stands for, and which mouse button (the index into HeldInput::buttons).
enum class ShortcutKeyKind : uint8_t { Nothing, Key, Shift, Ctrl, MouseButton, Wheel };
enum class ShortcutButton : uint8_t { Primary, Secondary, Middle };

struct ShortcutKey {
    std::string label;
    std::string caption;
    uint32_t color = 0;  // ImU32
    float width = 1.0f;  // key units
    ShortcutKeyKind kind = ShortcutKeyKind::Nothing;
    ShortcutKeyName key = ShortcutKeyName::None;      // Key
    ShortcutButton button = ShortcutButton::Primary;  // MouseButton
};
struct ShortcutRow {
    float height = 31;
    std::vector<ShortcutKey> keys;
};

// The six keyboard rows, built fresh.
std::vector<ShortcutRow> shortcut_keyboard_layout();
// The mouse row.
ShortcutRow shortcut_mouse_row();
// The keys' widths over `available` points with 3 points between keys (every row spans it exactly).
std::vector<float> shortcut_key_widths(const ShortcutRow& row, float available);
// A held key's fill: each channel moved 18 % towards (227, 226, 232).
uint32_t brightened(uint32_t color);
// The caption's size: 8, less 0.5 while wider than `room` and above 5.
float caption_size(const std::string& caption, float room,
                   const std::function<float(const std::string&, float)>& width_at);

// What is held this frame (the shell reads its input).
struct HeldInput {
    std::function<bool(ShortcutKeyName)> key_down;
    bool shift = false, ctrl = false;
    std::array<bool, 3> buttons{};
    float scroll = 0;
};
bool shortcut_held(const ShortcutKey& key, const HeldInput& held);

// The window while `open` (its close button clears it); anchored bottom left.
void keyboard_shortcuts_window(bool& open, const HeldInput& held);

// The update state the help window shows.
struct HelpVersion {
    std::optional<std::string> installed;  // none: not installed (no updater)
    UpdateKind status = UpdateKind::Checking;
    uint32_t percent = 0;
    std::string ready_version;
};
// "Calvorin Kivoro 0.1.0 (not installed, …)" or "Calvorin Kivoro {} — {}".
std::string help_version_line(const HelpVersion& version);
// The help content (a privacy link drawn by `privacy_link` when given).
void viewer_help(const HelpVersion& version, const std::function<void()>& privacy_link = {});
// The "Viewer help" window while `open`.
void viewer_help_window(bool& open, const HelpVersion& version, const std::function<void()>& privacy_link = {});

}  // namespace kivoro::app
