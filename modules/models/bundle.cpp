/*
 * Turns a stored model document into one portable JSON file, and such a file back into a new model
 * document. Export writes the architecture by its name, and import looks that name up again to
 * find the id to store. Import reads, checks the format, finds the architecture, checks the
 * parameters, decodes the artifact and picks a free name before it creates anything, so a refused
 * bundle leaves no model behind. Copying goes straight from document to document, without a file.
 * Import and copy both create as the system and then read the result back in the caller's own
 * context.
 */
#include "modules/models/bundle.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/files/file_store.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/models/fitted.h"
#include "modules/models/jobs.h"
#include "modules/models/params.h"
#include "modules/models/pixel_model.h"
#include "modules/models/predictor.h"

namespace vuo {

namespace {

// Written by export and compared by import: a changed value would make bundles already exported
// unreadable.
constexpr const char* kBundleFormat = "vuo-model";

Error bundle_error(const std::string& reason) {
    return invalid("this file is not a usable Vuo Zurur model: " + reason);
}

// The pointer looks into `object`, so it is good only while that object lives unchanged. Anything
// that is not an object answers like a missing key, which spares callers the type check.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

// An explicit null counts as missing, so export and copy leave such keys out instead of writing
// null.
const Json* present(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && !value->is_null() ? value : nullptr;
}

// Only once the bytes are known to be a bundle of a known kind is any of it trusted.
Result<Json> read_bundle_file(const Context& ctx, const std::string& file_id) {
    auto opened = open_stored_file(ctx, file_id);
    if (!opened) return opened.error();
    auto size = opened->blob.size();
    if (!size) return size.error();
    // Checked before the buffer is sized, so no more than 268435456 bytes (256 * 1024 * 1024) are
    // ever set aside for the raw text.
    if (*size > kMaxBundleBytes) return bundle_error("it is larger than 256 MB");
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(*size));
    std::size_t filled = 0;
    // One read may give fewer bytes than asked, so each goes on from `filled`. A read of zero ends
    // the loop early, and the resize after it cuts off the unfilled zero bytes, which the parser
    // would otherwise see as part of the text.
    while (filled < bytes.size()) {
        auto got = opened->blob.read(bytes.data() + filled, bytes.size() - filled);
        if (!got) return got.error();
        if (*got == 0) break;
        filled += *got;
    }
    bytes.resize(filled);
    JsonReadLimits limits;
    // A repeated key would leave it open which of its values counts, so such a file is refused.
    limits.refuse_duplicate_members = true;
    limits.max_values = kMaxModelTextValues;
    JsonFault fault = JsonFault::none;
    auto parsed = parse_json_limited(bytes, limits, fault);
    if (!parsed) return bundle_error("it cannot be read as JSON");
    return std::move(*parsed);
}

}  // namespace

// Walks the text one character at a time, copying the bytes of letters and digits as they are and
// writing one "-" for anything else: "Palm v1.2" becomes "Palm-v1-2".
std::string model_file_stem(const Json& name) {
    if (!name.is_string()) return "model";
    const std::string& text = name.get_ref<const std::string&>();
    std::string out;
    out.reserve(text.size());
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        const std::int32_t start = at;
        UChar32 c = 0;
        // Moves `at` past the whole character, so `start` to `at` are its bytes. Malformed UTF-8
        // gives a negative `c` and ends up as "-" too.
        U8_NEXT(text.data(), at, length, c);
        if (c >= 0 && alphanumeric(static_cast<char32_t>(c))) {
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
        } else {
            out += '-';
        }
    }
    return out;
}

// One entry that is not text refuses the whole list, whereas export skips such entries.
Result<std::vector<std::string>> bundle_feature_list(const Json* value) {
    std::vector<std::string> out;
    if (!value || value->is_null()) return out;
    if (!value->is_array()) return bundle_error("the list of input features must be text");
    for (const Json& entry : *value) {
        if (!entry.is_string()) return bundle_error("the list of input features must be text");
        out.push_back(entry.get<std::string>());
    }
    return out;
}

Json bundle_metrics(const Json& value) { return value.is_object() ? value : Json::object(); }

Result<Json> export_model_bundle(const Context& ctx, const Document& model) {
    auto architecture = load_model_architecture(ctx, model);
    if (!architecture) return architecture.error();
    Json bundle = Json::object();
    bundle["format"] = kBundleFormat;
    bundle["version"] = 1;
    const Json* name = member(model.data, "name");
    // A name that is not text is written as null, which model_file_stem below turns into "model".
    bundle["name"] = name && name->is_string() ? *name : Json();
    auto arch_name = doc_str(*architecture, "name");
    bundle["architecture"] = arch_name ? Json(*arch_name) : Json();
    const Json* params = member(model.data, "params");
    bundle["params"] = params ? *params : Json();
    Json features = Json::array();
    if (const Json* listed = member(model.data, "features"); listed && listed->is_array())
        for (const Json& entry : *listed)
            if (entry.is_string()) features.push_back(entry);
    bundle["features"] = std::move(features);
    for (const char* key : {"target", "artifact", "metrics"})
        if (const Json* value = present(model.data, key)) bundle[key] = *value;

    // Malformed UTF-8 in any text is replaced while writing; the default handler would throw
    // instead.
    const std::string text = bundle.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    auto stored = store_file_bytes(ctx, model_file_stem(bundle["name"]) + ".vuomodel.json", "application/json", text,
                                   "export");
    if (!stored) return stored.error();
    return Json{{"file", stored->id}, {"bundle", std::move(bundle)}};
}

Result<Json> import_model_bundle(const Context& ctx, const std::string& file_id) {
    auto read = read_bundle_file(ctx, file_id);
    if (!read) return read.error();
    const Json& bundle = *read;
    const Json* format = member(bundle, "format");
    const Json* version = member(bundle, "version");
    // Integers only: 1.0 and "1" are refused. The type is tested first because reading a number
    // out of a text would throw.
    const bool version_one = version && version->is_number_integer() && version->get<std::int64_t>() == 1;
    if (!format || *format != Json(kBundleFormat) || !version_one)
        return bundle_error("its format or version is not supported");

    const Json* named = member(bundle, "architecture");
    const std::string arch_name = named && named->is_string() ? named->get<std::string>() : "";
    auto found = find_docs_by_field(*ctx.engine, "architectures", "name", Json(arch_name), 1);
    if (!found) return found.error();
    if (found->empty()) return invalid("this app does not know the kind of model `" + arch_name + "`");
    const Document& architecture = found->front();

    Json params = member(bundle, "params") ? *member(bundle, "params") : Json();
    // Taken out of the copy before the check, so a label_map carried by the bundle is neither
    // checked nor kept.
    if (params.is_object()) params.erase("label_map");
    static const Json kNone;
    const Json* schema = member(architecture.data, "param_schema");
    auto checked = check_model_params(schema ? *schema : kNone, params);
    if (!checked) return checked.error();
    if (auto fits = check_architecture_settings(ctx, arch_name, *checked); !fits) return fits.error();

    // A missing flag counts as not trainable.
    const bool trainable = doc_bool(architecture, "trainable") == std::optional<bool>(true);
    const Json* artifact = present(bundle, "artifact");
    const bool keep_artifact = artifact && trainable;
    // Decoding only proves that the artifact can be read for this architecture. The decoded form
    // is dropped, and the JSON itself is stored further down.
    if (keep_artifact) {
        if (arch_name == "pixel_classifier") {
            if (auto decoded = read_pixel_model(*artifact); !decoded) return decoded.error();
        } else if (auto decoded = read_fitted_model(arch_name, *artifact); !decoded) {
            return decoded.error();
        }
    }

    const Json* given_name = member(bundle, "name");
    // A name of nothing but white space counts as none and gives "Imported model".
    const bool has_name = given_name && given_name->is_string() &&
                          !trim_white(given_name->get_ref<const std::string&>()).empty();
    auto name = unique_model_name(ctx, has_name ? given_name->get<std::string>() : "Imported model");
    if (!name) return name.error();
    auto features = bundle_feature_list(member(bundle, "features"));
    if (!features) return features.error();

    Json data = Json::object();
    data["name"] = *name;
    data["architecture"] = architecture.id;
    data["params"] = std::move(*checked);
    data["features"] = *features;
    // Only a trainable model that came without an artifact still has something to learn, so only
    // that one is a draft. For an architecture that is not trainable, the bundle's artifact and
    // metrics are ignored and the model is ready at once.
    data["status"] = trainable && !keep_artifact ? "draft" : "ready";
    if (const Json* target = member(bundle, "target"); target && target->is_string()) data["target"] = *target;
    if (keep_artifact) {
        data["artifact"] = *artifact;
        // The count starts again at 1, since export writes no model version; the bundle's own
        // `version` is that of the format.
        data["version"] = 1;
        data["metrics"] = bundle_metrics(member(bundle, "metrics") ? *member(bundle, "metrics") : Json());
    }
    auto made = create_doc(as_system(ctx), "models", std::move(data));
    if (!made) return made.error();
    return doc_json(ctx, "models", *made);
}

Result<Json> copy_model(const Context& ctx, const Document& model, const std::optional<std::string>& name) {
    std::string wanted;
    if (name) {
        wanted = *name;
    } else {
        const Json* own = member(model.data, "name");
        wanted = (own && own->is_string() ? own->get<std::string>() : std::string("Model")) + " copy";
    }
    auto free_name = unique_model_name(ctx, wanted);
    if (!free_name) return free_name.error();
    Json data = Json::object();
    data["name"] = *free_name;
    // Only the fields named here are carried over, so a new field of `models` must be added to
    // this list to survive a copy. Null values are left out.
    for (const char* key : {"description", "architecture", "params", "features", "target", "remote_auth", "status",
                            "metrics", "artifact", "version", "trained_at", "trained_on", "sensitivity", "tags", "meta"})
        if (const Json* value = present(model.data, key)) data[key] = *value;
    auto made = create_doc(as_system(ctx), "models", std::move(data));
    if (!made) return made.error();
    return doc_json(ctx, "models", *made);
}

}  // namespace vuo
