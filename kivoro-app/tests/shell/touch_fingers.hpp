// Finger input for the ui driver: SDL finger events through the window
// shell's own translator, so tests tap the recorded widgets as a finger would.
#pragma once

#include <SDL.h>

#include <string_view>

#include "kivoro/app/shell/window.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app::testing {

class Fingers {
public:
    Fingers(UiDriver& driver, float width, float height) : d_(driver), w_(width), h_(height) {
        t_.window_size = {width, height};
    }
    void send(Uint32 type, SDL_FingerID id, float x, float y) {
        SDL_Event e{};
        e.type = type;
        e.tfinger.fingerId = id;
        e.tfinger.x = x / w_;
        e.tfinger.y = y / h_;
        std::deque<InputEvent> q;
        t_.add(e, q);
        for (auto& ev : q) d_.push(ev);
    }
    // Puts a finger on the widget labelled `label` (one frame); false when it is not there or disabled.
    bool press(std::string_view label) {
        const ui::RecordedWidget* w = d_.record().find(label);
        if (!w || !w->enabled) return false;
        x_ = (w->rect[0] + w->rect[2]) * 0.5f;
        y_ = (w->rect[1] + w->rect[3]) * 0.5f;
        send(SDL_FINGERDOWN, 1, x_, y_);
        d_.frame();
        return true;
    }
    // Lifts the finger: the release's frame only.
    void release() {
        send(SDL_FINGERUP, 1, x_, y_);
        d_.frame();
    }
    void lift() {
        release();
        // The queued actions show from the next frame, and a sheet that appears takes its place in the one after.
        d_.frames(2);
    }
    bool tap(std::string_view label) {
        if (!press(label)) return false;
        lift();
        return true;
    }

private:
    UiDriver& d_;
    SdlTranslator t_;
    float w_, h_;
    float x_ = 0, y_ = 0;
};

}  // namespace kivoro::app::testing
