#pragma once
// The model bundle "<name>.vuomodel.json": one JSON file that carries a model between organisations and
// installations (export and import), and the copy of a model inside its organisation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// Bundles past this are refused before a byte is read.
inline constexpr std::uint64_t kMaxBundleBytes = 268435456;

// {"file": the new stored file's id, "bundle": the bundle object}. The action `export` of `models`.
Result<Json> export_model_bundle(const Context& ctx, const Document& model);
// The new model as the caller sees it. The command `models.import`.
Result<Json> import_model_bundle(const Context& ctx, const std::string& file_id);
// The copy as the caller sees it, named `name` or "<name> copy". The action `duplicate` of `models`.
Result<Json> copy_model(const Context& ctx, const Document& model, const std::optional<std::string>& name);

// The name with every character that is not a letter or digit of any script made "-" ("model" for a name
// that is not text): no path separator or dot can survive.
std::string model_file_stem(const Json& name);
// Missing or null: none; a list of texts: them; anything else the bundle error.
Result<std::vector<std::string>> bundle_feature_list(const Json* value);
// The object itself, or an empty object.
Json bundle_metrics(const Json& value);

}  // namespace vuo
