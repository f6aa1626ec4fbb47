#pragma once
// The package file ("<name>.vuopkg.json", format "vuo-package", version 1) as its reader sees it. The reader
// streams: a first pass checks the whole file and keeps the areas, the presets and, per source, its header
// fields and feature count; a second pass hands each source's features over in batches. Nothing of a
// package need be created before the first pass has accepted all of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "modules/ingestion/byte_source.h"

namespace vuo {

inline constexpr std::size_t kPackageSourceLimit = 20;
inline constexpr std::size_t kPackageAreaLimit = 10000;
inline constexpr std::size_t kPackagePresetLimit = 1000;
inline constexpr std::int64_t kPackageFeatureLimit = 500000;
inline constexpr std::size_t kPackageNameLimit = 190;
inline constexpr std::size_t kPackageTextLimit = 100000;
inline constexpr std::size_t kPackageBatch = 5000;

struct PackageSource {
    std::string name;  // trimmed
    std::string kind;  // vector or table
    Json fields = Json::object();  // description, style and schema, when present
    std::int64_t features = 0;
    std::uint64_t features_key = 0;  // which "features" member of the entry holds them (a key may repeat)
};

struct PackageFile {
    std::vector<PackageSource> sources;
    std::vector<Json> areas;    // copied fields with "name" trimmed
    std::vector<Json> presets;  // the same; the mapping as the file gives it
    std::int64_t features = 0;
    std::uint64_t sources_key = 0;  // which top-level "sources" member holds them
};

// The first pass; every refusal is invalid, in the order: not JSON (or nested too deeply), format, version,
// the source entries in order, the areas, the presets, the feature total.
Result<PackageFile> read_package(ByteSource& bytes);

// The second pass, after read_package accepted the same bytes. `begin` and `end` come once per source in
// package order; `batch` between them with at most kPackageBatch rows. An Error of a callback ends the read.
struct PackageFeatureSink {
    std::function<Result<void>(std::size_t source)> begin;
    std::function<Result<void>(std::size_t source, std::vector<NewFeature>& rows)> batch;
    std::function<Result<void>(std::size_t source)> end;
};
Result<void> read_package_features(ByteSource& bytes, const PackageFile& package, const PackageFeatureSink& sink);

// The entry readers over one element; labels count from 1.
std::string package_label(const char* what, std::size_t index);
Result<std::string> package_entry_name(const Json& entry, const std::string& label);
Result<NewFeature> next_package_feature(const std::string& label, std::size_t number, const Json& element);
Result<Json> read_package_area(std::size_t index, const Json& entry);
Result<Json> read_package_preset(std::size_t index, const Json& entry);

}  // namespace vuo
