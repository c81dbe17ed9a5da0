// Taking a model handed in for publishing into the publisher's sources
// folder: the checks on its name, kind and place, the copy (durable, with
// "  {}%" status lines about every quarter) under "<stem>.kskp", and the
// removal of a model that came through the hand-off folder's "Incoming".
// Thread rule: any thread (a job's worker; it blocks on the copy). Failure
// form: the finished sentence in place of the path.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/handoff/handoff.hpp"

namespace kivoro::app {

// The model's path in the sources folder, or the refusal or copy failure as
// a finished sentence. `status` receives the status lines.
core::Outcome<std::filesystem::path> take_incoming_model(const core::HandoffFolder& handoff,
                                                         const std::filesystem::path& sources,
                                                         const std::filesystem::path& incoming,
                                                         const std::function<bool()>& should_stop,
                                                         const std::function<void(const std::string&)>& status);

}  // namespace kivoro::app
