// The publisher screen's state as far as the application shell needs it:
// the models handed over for baking that wait for their job, and a window
// that lists them. The full publisher screen replaces the window.
#pragma once

#include <filesystem>
#include <vector>

namespace kivoro::app {

struct PublishUi {
    std::vector<std::filesystem::path> incoming_bakes;  // waiting, in order
};

// Adds `path` unless the same path (compared component by component) waits already.
void queue_incoming_bake(PublishUi& ui, const std::filesystem::path& path);

// The publisher window for one frame.
void publish_window(PublishUi& ui);

}  // namespace kivoro::app
