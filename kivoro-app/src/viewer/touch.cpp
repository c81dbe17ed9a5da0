#include "kivoro/app/viewer/touch.hpp"

#include <cmath>

namespace kivoro::app {
namespace {

constexpr double kDoubleTapTime = 0.35, kHoldTime = 0.4, kLiftLag = 0.065;
constexpr float kDoubleTapDistance = 48.0f, kHoldSlop = 10.0f;
constexpr size_t kMaxSamples = 32;

}  // namespace

void HoldDrag::press(double time, std::array<float, 2> position) {
    phase = Phase::Pressed;
    press_time = time;
    press_position = position;
    samples.clear();
}

bool double_tap_detector(DoubleTap& s, double t, float x, float y) {
    const bool hit = s.armed && t >= s.time && t - s.time <= kDoubleTapTime &&
                     std::hypot(x - s.position[0], y - s.position[1]) <= kDoubleTapDistance;
    s.armed = !hit;
    s.time = t;
    s.position = {x, y};
    return hit;
}

HoldDragEvent track_hold_drag(HoldDrag& s, double t, float x, float y, bool pressed) {
    using Kind = HoldDragEvent::Kind;
    switch (s.phase) {
    case HoldDrag::Phase::Pressed: {
        const bool drifted = !(std::hypot(x - s.press_position[0], y - s.press_position[1]) <= kHoldSlop);
        if (!pressed || drifted) {
            s.reset();
            return {};
        }
        if (t - s.press_time >= kHoldTime) {
            s.phase = HoldDrag::Phase::Dragging;
            s.samples = {{t, {x, y}}};
            return {Kind::HoldStarted, {x, y}};
        }
        return {};
    }
    case HoldDrag::Phase::Dragging: {
        if (pressed) {
            s.samples.push_back({t, {x, y}});
            while (s.samples.size() > kMaxSamples) s.samples.pop_front();
            return {Kind::Moved, {x, y}};
        }
        std::array<float, 2> at{x, y};
        for (auto it = s.samples.rbegin(); it != s.samples.rend(); ++it)
            if (t - it->time >= kLiftLag) {
                at = it->position;
                break;
            }
        s.reset();
        return {Kind::Released, at};
    }
    default: return {};
    }
}

}  // namespace kivoro::app
