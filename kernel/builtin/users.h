#pragma once
// What the kernel does when a person's account is created.
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"

namespace vuo {

// Takes "password" out of the new data and stores its hash as "password_hash"; without a password only an
// invited person may be created.
Result<void> user_before_create(const Context& ctx, NewDoc& doc);

}  // namespace vuo
