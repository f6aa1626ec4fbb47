#pragma once
// The page of a list with its count and every check of list_docs, its rows handed to the caller's reader,
// so the same page can be read as documents or as stored text.
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/engine/list.h"
#include "kernel/error.h"
#include "kernel/registry/registry.h"

namespace vuo {

// The page's size and place, and the number of rows it is a page of.
struct PageFrame {
    std::int64_t total = 0;
    std::uint64_t limit = 0;   // as bound
    std::uint64_t offset = 0;  // as bound
    bool known = false;        // the caller had the page already; total is not read
};

struct PageSteps {
    // Optional. With the read connection held, before any statement runs: whether the caller already has
    // the page of these conditions and order ("WHERE ... ORDER BY ...") and values (limit and offset last);
    // the same text and values give the same page as long as the database has not changed.
    std::function<bool(ReadLock&, const std::string& conditions, const SqlParams& values)> known;
    // With `known` only: no wait for a read connection and no statement after it. A page not known (or no
    // idle connection) ends with a frame that is not `known` and reads nothing.
    bool only_known = false;
    // Reads the page's rows with the statement (columns kDocColumns) and its values; `total` is its count.
    std::function<Result<void>(ReadLock&, const std::string& sql, const SqlParams& params, std::int64_t total)> read;
};

Result<PageFrame> read_list_page(const Context& ctx, const Resource& resource, const ListQuery& query,
                                 const PageSteps& steps);

}  // namespace vuo
