#pragma once
// What the ways into an account share: one-time values in kv, the session answer, required names.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Db;

struct TakenKv {
    std::string value;
    std::optional<std::int64_t> expires_at;
};

// Removes the row and answers what it held, in one statement, so only one caller ever gets it.
Result<std::optional<TakenKv>> take_kv_once(Db& db, const std::string& key);
// As take_kv_once, but a value whose expiry is now or earlier answers none (and is gone too).
Result<std::optional<std::string>> take_kv_valid(const Context& ctx, const std::string& key);
// Counts a hit in a window fixed at the first hit; answers the hits so far, this one included.
Result<std::int64_t> put_kv_marker(Db& db, const std::string& key, std::int64_t now, std::int64_t window);

// A session for the user and the answer the web client keeps. The caller has decided the person may sign in.
Result<Json> sign_in_user(const Context& ctx, const Document& user);

// The trimmed value; refused blank ("please enter <label>") or over 200 characters.
Result<std::string> required_text(const std::string& label, const std::string& value);

}  // namespace vuo
