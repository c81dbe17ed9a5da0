// AppEvent: the one message of the application's event channel, posted by
// request threads, load relays and the screenshot thread and applied by the
// frame step in arrival order. Account results carry the sign-in generation
// they started with; the frame step drops those of another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "kivoro/app/render/capture.hpp"
#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/base/result.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

// Each request's value, or its failure: the kind the frame step branches on
// and the finished sentence it shows.
using SessionOutcome = core::SessionResult;
using ManifestOutcome = core::LibraryResult<core::Manifest>;

struct SignInResult {
    uint64_t generation = 0;
    SessionOutcome result;
};
struct CodeAccessResult {
    uint64_t generation = 0;
    std::string code;
    SessionOutcome result;
};
struct CodeProjectsResult {
    uint64_t generation = 0;
    ManifestOutcome result;
    std::string code;
    core::Session session;
};
struct ProjectsRefreshResult {
    uint64_t generation = 0;
    ManifestOutcome result;
};

// How a load ended without a model.
struct LoadFailure {
    enum class Kind { Message, Cancelled };
    Kind kind = Kind::Message;
    std::string text;
};
struct PreparedModel;
struct ModelLoadResult {
    uint64_t generation = 0;  // of the load; results of an older one are dropped
    std::variant<std::shared_ptr<PreparedModel>, LoadFailure> result;  // prepared on the loading thread
};
struct SkpRequestResult {
    uint64_t generation = 0;
    core::RequestResult result;
};
struct PasswordChangeResult {
    uint64_t generation = 0;
    core::RequestResult result;
    uint64_t form = 0;  // the password form's generation when it was sent
};
struct ScreenshotResult {
    core::Result<std::monostate, ScreenshotFailure> result;
};

using AppEvent = std::variant<SignInResult, CodeAccessResult, CodeProjectsResult, ProjectsRefreshResult,
                              ModelLoadResult, SkpRequestResult, PasswordChangeResult, ScreenshotResult>;

}  // namespace kivoro::app
