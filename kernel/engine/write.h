#pragma once
// Changing and deleting one stored document through the checked road.
#include <functional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// Administrators pass; anyone else may change only documents of its own organisation, never global ones.
Result<void> check_org_write(const Actor& actor, const Resource& resource, const Document& stored);

// The change is merged into the stored data as it is when written: null removes a member, any other value
// replaces it whole. A document removed meanwhile is not_found.
Result<Document> update_doc(const Context& ctx, const std::string& resource, const std::string& id, Json change);
// Decides on the row as it stands when the change is written, under the same hold of the database lock: an
// Error refuses the change and nothing is saved, so a state read earlier cannot be overwritten unseen.
using WriteGuard = std::function<Result<void>(const Document& current)>;
// update_doc whose save happens only while `guard` passes on the stored row; hooks, history and event as usual.
Result<Document> update_doc_if(const Context& ctx, const std::string& resource, const std::string& id, Json change,
                               const WriteGuard& guard);
Result<void> delete_doc(const Context& ctx, const std::string& resource, const std::string& id);
// Called from a before_delete hook: `undo` runs (last registered first) when this deletion then fails in a
// before_delete hook or at the row delete; once the row is gone it is dropped. Each delete_doc call keeps
// its own steps, so hooks may delete other documents meanwhile.
void on_delete_failure(const Context& ctx, std::function<void()> undo);

}  // namespace vuo
