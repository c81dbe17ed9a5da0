#include "kivoro/app/shell/prepared_model.hpp"

#include "kivoro/core/base/tasks.hpp"

namespace kivoro::app {

std::shared_ptr<PreparedModel> prepare_model(core::ModelTables tables, const UploadReady& upload_ready) {
    auto out = std::make_shared<PreparedModel>();
    out->model = std::make_shared<core::ModelTables>(std::move(tables));
    // The viewer record (its pick tree above all) and the upload side by side.
    core::run_tasks({[&] { out->viewer = std::make_unique<Viewer>(Viewer::create(out->model)); },
                     [&] {
                         out->upload = prepare_upload(*out->model);
                         if (upload_ready) upload_ready(std::shared_ptr<PreparedUpload>(out, &out->upload), out->model);
                     },
                     [&] { out->outliner = outliner_members(*out->model); }},
                    3);
    // The first draw lists, for the visibility the viewer opens with, and the
    // erection plans its first frame would otherwise build.
    core::run_tasks({[&] { prepare_draw_lists(out->upload, *out->model, out->viewer->object_visible); },
                     [&] { out->viewer->erection_plans_shared(); }},
                    2);
    return out;
}

}  // namespace kivoro::app
