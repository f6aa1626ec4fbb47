#pragma once
// Comments on saved maps: they follow the map's visibility, take its sensitivity and go with it.
#include <cstddef>
#include <optional>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxCommentChars = 5000;

// None, or a value that is not a text, passes: the field's own validation covers those.
Result<void> check_comment_body(const Json* body);
Result<void> comment_before_create(const Context& ctx, NewDoc& doc);
Result<void> comment_before_update(const Context& ctx, const Document& stored, Json& change);
Result<void> comment_before_delete(const Context& ctx, const Document& comment);

}  // namespace vuo
