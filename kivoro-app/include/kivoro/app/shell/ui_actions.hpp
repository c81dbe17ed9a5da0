// Applies the touch layout's queued actions (kivoro/app/screens/ui_action.hpp)
// to the application: in order after the last sheet, each action seeing the
// effects of those before it. Application actions always run; viewer actions
// are skipped when no viewer is open (after CloseProject earlier in the same
// queue, say).
// UI thread; an action that does not apply is skipped, a viewer action may give a toast.
#pragma once

#include <vector>

#include "kivoro/app/screens/ui_action.hpp"

namespace kivoro::app {

class App;

// Applies the queue in order; a returned toast replaces the one shown.
void apply_ui_actions(App& app, const std::vector<UiAction>& actions);

}  // namespace kivoro::app
