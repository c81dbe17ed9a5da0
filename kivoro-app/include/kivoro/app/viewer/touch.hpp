// The touch layout's two small state machines: the double-tap detector (two
// taps within 0.35 s and 48 points) and the press-hold-drag tracker (a finger
// held within 10 points for 0.4 s starts a hold; a lift places the position
// the finger had at least 65 ms before it). Times in seconds, points.
// Plain values stepped on the UI thread, one per gesture; nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

namespace kivoro::app {

struct DoubleTap {
    bool armed = false;
    double time = 0;
    std::array<float, 2> position{};
};

struct HoldDragSample {
    double time = 0;
    std::array<float, 2> position{};
};

struct HoldDrag {
    enum class Phase : uint8_t { Idle, Pressed, Dragging };
    Phase phase = Phase::Idle;
    double press_time = 0;
    std::array<float, 2> press_position{};
    std::deque<HoldDragSample> samples;  // at most 32, oldest first

    // A new press at `time` and `position` (Pressed, no samples).
    void press(double time, std::array<float, 2> position);
    void reset() { *this = HoldDrag{}; }
};

struct HoldDragEvent {
    enum class Kind : uint8_t { None, HoldStarted, Moved, Released };
    Kind kind = Kind::None;
    std::array<float, 2> position{};
};

// True for the second tap of a pair; a third tap starts a new pair.
bool double_tap_detector(DoubleTap& state, double time, float x, float y);
// One frame of the tracker with the finger's position and whether it is down.
HoldDragEvent track_hold_drag(HoldDrag& state, double time, float x, float y, bool pressed);

}  // namespace kivoro::app
