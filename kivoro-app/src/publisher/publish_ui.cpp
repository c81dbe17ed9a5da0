#include "kivoro/app/publisher/publish_ui.hpp"

#include <algorithm>

#include "kivoro/app/screens/ui.hpp"

namespace kivoro::app {

void queue_incoming_bake(PublishUi& ui, const std::filesystem::path& path) {
    const bool waiting = std::any_of(ui.incoming_bakes.begin(), ui.incoming_bakes.end(),
                                     [&](const std::filesystem::path& p) { return p.compare(path) == 0; });
    if (!waiting) ui.incoming_bakes.push_back(path);
}

void publish_window(PublishUi& ui) {
    ui::label("Publisher", 0, 19.0f, false, true);
    if (ui.incoming_bakes.empty()) {
        ui::label("No models are waiting to be baked.");
        return;
    }
    for (const auto& p : ui.incoming_bakes) ui::label("Waiting to be baked: " + p.string());
}

}  // namespace kivoro::app
