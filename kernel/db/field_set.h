#pragma once
// Setting a few members of one stored document in place (last sign-in, last use, a read flag) without
// writing back a whole row read earlier.
#include <string>
#include <utility>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// Member names are fixed names from the code: 1 to 64 ASCII letters, digits or underscores.
using FieldValues = std::vector<std::pair<std::string, Json>>;

// One UPDATE: json_set of every member in `fields` and updated_at = now, only on the document of that
// kind and id whose members in `guards` still hold their values (null also matches an absent member).
// True when the row changed. The _locked form runs inside the caller's lock or transaction.
Result<bool> set_doc_fields_locked(DbLock& lock, const std::string& kind, const std::string& id,
                                   const FieldValues& fields, const FieldValues& guards = {});
Result<bool> set_doc_fields(Db& db, const std::string& kind, const std::string& id, const FieldValues& fields,
                            const FieldValues& guards = {});

}  // namespace vuo
