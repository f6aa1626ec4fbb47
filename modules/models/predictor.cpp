#include "modules/models/predictor.h"

#include "kernel/engine/access.h"
#include "kernel/files/file_store.h"
#include "kernel/net/outside_url.h"
#include "modules/models/image_onnx.h"
#include "modules/models/pixel_job.h"

namespace vuo {

namespace {

const Json* text_setting(const Json& params, const char* name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it != params.end() && it->is_string() ? &*it : nullptr;
}

Result<void> check_service_address(const Json& params) {
    const Json* url = text_setting(params, "url");
    if (!url) return {};
    auto checked = check_outside_url(url->get_ref<const std::string&>());
    if (!checked) return checked.error();
    return {};
}

Result<void> check_stored_model_file(const Context& ctx, const Json& params) {
    const Json* file = text_setting(params, "file");
    // Missing, hidden or not permitted: people only need to know it is not theirs to use.
    if (auto found = get_doc(ctx, "files", file ? file->get<std::string>() : ""); !found)
        return invalid("the model file was not found in this organization. Upload it first, then choose it");
    return {};
}

Result<void> check_model_file(const Context& ctx, const Json& params) {
    if (auto found = check_stored_model_file(ctx, params); !found) return found;
    return check_service_address(params);
}

}  // namespace

Result<void> check_picture_model_file(const Context& ctx, const Json& params) {
    auto settings = read_picture_model_settings(params);
    if (!settings) return settings.error();
    if (auto found = check_stored_model_file(ctx, params); !found) return found;
    const Json* file = text_setting(params, "file");
    auto path = stored_file_path(ctx, file ? file->get<std::string>() : "");
    if (!path) return path.error();
    // Loaded only to learn that it can run; dropped at once.
    auto loaded = load_onnx_picture_model(*path, *settings);
    if (!loaded) return loaded.error();
    return {};
}

Result<void> check_architecture_settings(const Context& ctx, const std::string& architecture, const Json& params) {
    if (architecture == "model_file") return check_model_file(ctx, params);
    if (architecture == "remote") return check_service_address(params);
    if (architecture == "image_onnx") return check_picture_model_file(ctx, params);
    if (architecture == "pixel_classifier") return check_band_names(params);
    return {};
}

}  // namespace vuo
