// A loaded model with the work its opening needs done off the UI thread:
// the viewer record (pick tree, grids, visibility, home camera, erection
// plans), the outliner's lists and the CPU side of its GPU upload (batches
// and their first draw lists). Built on
// the loading thread by prepare_model, then moved to the UI thread, which
// makes and fills the GPU buffers a slice a frame and shows the viewer once
// they are in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "kivoro/app/render/upload.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

struct PreparedModel {
    // Read-only to all but the UI thread's one step that may trade its
    // geometry arrays for the renderer's mapped copy, before the viewer shows it.
    std::shared_ptr<core::ModelTables> model;
    std::unique_ptr<Viewer> viewer;
    PreparedUpload upload;
    OutlinerLists outliner;
};

// Called on the loading thread once the upload's batches are cut, with the
// upload (part of the model being prepared: its draw lists are written
// after this, until prepare_model returns) and the model.
using UploadReady =
    std::function<void(std::shared_ptr<PreparedUpload> upload, std::shared_ptr<const core::ModelTables> model)>;

// Any thread; allocation failure propagates as std::bad_alloc.
std::shared_ptr<PreparedModel> prepare_model(core::ModelTables tables, const UploadReady& upload_ready = {});

// One upload slice while a model opens: the buffer bytes the UI thread makes
// and maps in one frame (a software GL zeroes them there), and the time it
// may spend on that; task threads fill them while the UI thread makes the
// next slice's.
inline constexpr std::size_t kUploadSliceBytes = std::size_t{128} << 20;
inline constexpr double kUploadSliceSeconds = 0.04;
// The longest the loading card waits for a model's first picture once the
// model is in the viewer (a viewer that draws no scene must not keep it up).
inline constexpr double kFirstPictureWaitSeconds = 30.0;

}  // namespace kivoro::app
