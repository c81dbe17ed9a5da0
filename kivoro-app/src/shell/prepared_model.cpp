#include "kivoro/app/shell/prepared_model.hpp"

#include "kivoro/core/base/tasks.hpp"

namespace kivoro::app {

std::shared_ptr<PreparedModel> prepare_model(core::ModelTables tables, const UploadReady& upload_ready) {
    auto out = std::make_shared<PreparedModel>();
    out->model = std::make_shared<core::ModelTables>(std::move(tables));
    // Side by side: the viewer record (its pick tree above all), the upload,
    // the outliner's lists and the erection plans the first frame would
    // otherwise build.
    std::shared_ptr<const std::vector<core::ErectionSequence>> plans;
    core::run_tasks(
        {[&] { out->viewer = std::make_unique<Viewer>(Viewer::create(out->model)); },
         [&] {
             out->upload = prepare_upload(*out->model);
             if (upload_ready) upload_ready(std::shared_ptr<PreparedUpload>(out, &out->upload), out->model);
         },
         [&] { out->outliner = outliner_members(*out->model); }, [&] { plans = make_erection_plans(*out->model); }},
        4);
    out->viewer->adopt_erection_plans(std::move(plans));
    // The first draw lists, for the visibility the viewer opens with.
    prepare_draw_lists(out->upload, out->viewer->object_visible);
    return out;
}

}  // namespace kivoro::app
