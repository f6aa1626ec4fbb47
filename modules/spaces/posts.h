#pragma once
// The discussion of a team space: its messages, who may post, edit, pin and delete them, the notices to
// the space's people, and the messages following the space's sensitivity.
#include <cstddef>
#include <cstdint>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

inline constexpr std::size_t kMaxPostChars = 5000;
// Characters of a message shown in the notice of it.
inline constexpr std::size_t kPostNoticeChars = 120;
// A person hears of new messages in one space at most once in this many seconds.
inline constexpr std::int64_t kPostNoticeSeconds = 600;

Resource register_zuzor_posts();

// Not blank and at most 5000 characters; a value that is no text is left to the field checks.
Result<void> check_post_body(const Json* body);
Result<void> post_before_create(const Context& ctx, NewDoc& post);
Result<void> post_after_create(const Context& ctx, const Document& post);
Result<void> post_before_update(const Context& ctx, const Document& post, Json& change);
Result<void> post_before_delete(const Context& ctx, const Document& post);
// After every change of a space: its messages take the space's sensitivity.
Result<void> posts_follow_zuzor(const Context& ctx, const Document& space);

}  // namespace vuo
