#pragma once
// The sixteen operations through which the command line and the MCP server reach the system, whether it runs
// in this process on a data folder or behind a server's HTTP API.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// List parameters, one value per name, in name order.
using Query = std::map<std::string, std::string>;

// Fills up to `size` bytes of `buffer` and answers how many it wrote; 0 is the end of the bytes. An error's
// message is the cause, such as the operating system's text.
using ByteSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
// Takes the next bytes in order; an error's message is the cause.
using ByteSink = std::function<Result<void>(std::string_view bytes)>;

// Every operation may be called from several threads at once.
class Backend {
public:
    virtual ~Backend() = default;

    // Where the backend works, for people: the data folder or the server's address. Cannot fail.
    virtual std::string connection() const = 0;
    virtual Result<Json> whoami() const = 0;
    virtual Result<Json> meta() const = 0;
    // The first entry of meta()'s `section` whose name is `name`, or none. A backend that can describe one
    // entry without the whole catalogue answers the same entry.
    virtual Result<std::optional<Json>> catalog_entry(const std::string& section, const std::string& name) const;
    virtual Result<Json> overview() const = 0;
    virtual Result<std::string> catalog() const = 0;
    virtual Result<Json> describe(const std::string& name) const = 0;
    virtual Result<Json> list(const std::string& resource, const Query& params) const = 0;
    virtual Result<Json> get(const std::string& resource, const std::string& id) const = 0;
    virtual Result<Json> create(const std::string& resource, Json body) const = 0;
    virtual Result<Json> update(const std::string& resource, const std::string& id, Json changes) const = 0;
    // The operation "delete"; the word itself is taken by the language.
    virtual Result<Json> delete_(const std::string& resource, const std::string& id) const = 0;
    virtual Result<Json> action(const std::string& resource, const std::string& id, const std::string& action,
                                Json args) const = 0;
    virtual Result<Json> run(const std::string& command, Json args) const = 0;
    virtual Result<Json> search(const std::string& text, std::size_t limit) const = 0;
    // Stores the bytes that `reader` gives up to its end as a new file; answers its files document.
    virtual Result<Json> upload(const std::string& name, const std::string& content_type,
                                const std::optional<std::string>& folder, ByteSource reader) const = 0;
    // Sends the stored file's bytes to `writer`; answers its files document.
    virtual Result<Json> download(const std::string& id, const ByteSink& writer) const = 0;
};

}  // namespace vuo
