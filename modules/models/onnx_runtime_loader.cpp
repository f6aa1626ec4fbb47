// The program's side of the ONNX picture model library: opened once, on first use, and never closed (its
// code owns the loaded models' plans).
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "modules/models/onnx_runtime.h"

namespace vuo {

namespace {

// The outcome of the one attempt to open the library: `table` is set, or it is null and `fault`
// holds the text for the caller's error.
struct OnnxRuntimeLoad {
    const OnnxRuntimeTable* table = nullptr;
    std::string fault;
};

// Built from the program's own location, so the working directory does not matter. `readlink`
// writes no ending zero, hence the explicit length. If the link cannot be read, the bare name
// leaves the search to `dlopen`.
std::filesystem::path onnx_runtime_path() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "libvuo_onnx.so";
    return std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path() / "libvuo_onnx.so";
}

// The static is initialised once, and other threads wait for it. A failure is kept too: later
// calls get the same fault without a new attempt.
const OnnxRuntimeLoad& onnx_runtime() {
    static const OnnxRuntimeLoad loaded = [] {
        OnnxRuntimeLoad l;
        const auto path = onnx_runtime_path();
        // `RTLD_NOW` makes an unresolved symbol fail here and not in the middle of a model run.
        void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = ::dlerror();
            l.fault = "cannot load " + path.string() + ": " + (why ? why : "unknown reason");
            return l;
        }
        using Entry = const OnnxRuntimeTable* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(lib, "vuo_onnx_runtime_table"));
        const OnnxRuntimeTable* table = entry ? entry() : nullptr;
        // Tested before any function pointer is used, because a table of another layout would hold
        // something else at those places.
        if (!table || table->version != kOnnxRuntimeTableVersion) {
            l.fault = path.string() + " is not the picture model library of this program";
            return l;
        }
        l.table = table;
        return l;
    }();
    return loaded;
}

}  // namespace

Result<OnnxPictureModel> load_onnx_picture_model(const std::filesystem::path& path,
                                                 const PictureModelSettings& settings) {
    const auto& rt = onnx_runtime();
    if (!rt.table) return internal_error(rt.fault);
    return rt.table->load_path(path, settings);
}

Result<OnnxPictureModel> load_onnx_picture_model_bytes(std::string_view bytes, const PictureModelSettings& settings) {
    const auto& rt = onnx_runtime();
    if (!rt.table) return internal_error(rt.fault);
    return rt.table->load_bytes(bytes, settings);
}

Result<std::vector<ModelOutput>> run_model_on_chip(const OnnxPictureModel& model, std::span<const float> chip) {
    const auto& rt = onnx_runtime();
    if (!rt.table) return internal_error(rt.fault);
    return rt.table->run(model, chip);
}

std::uint64_t onnx_model_bytes(const OnnxPictureModel& model) {
    const auto& rt = onnx_runtime();
    return rt.table ? rt.table->model_bytes(model) : 0;
}

void run_models_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work) {
    const auto& rt = onnx_runtime();
    if (rt.table) return rt.table->side_by_side(count, work);
    // Without the library the parts run in turn on the calling thread, so each index is still
    // worked once.
    for (std::size_t i = 0; i < count; ++i) work(i);
}

int engine_thread_count() {
    const auto& rt = onnx_runtime();
    return rt.table ? rt.table->thread_count() : 0;
}

}  // namespace vuo
