#include "kivoro/app/shell/prepared_model.hpp"

#include "kivoro/core/base/tasks.hpp"

namespace kivoro::app {

std::shared_ptr<PreparedModel> prepare_model(core::ModelTables tables) {
    auto out = std::make_shared<PreparedModel>();
    out->model = std::make_shared<const core::ModelTables>(std::move(tables));
    // The viewer record (its pick tree above all) and the upload side by side.
    core::run_tasks({[&] { out->viewer = std::make_unique<Viewer>(Viewer::create(out->model)); },
                     [&] { out->upload = prepare_upload(*out->model); },
                     [&] { out->outliner = outliner_members(*out->model); }},
                    3);
    return out;
}

}  // namespace kivoro::app
