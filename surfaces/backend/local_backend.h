#pragma once
// The Backend that works directly on the engine of a data folder in this process, as one administrator.
#include "kernel/context.h"
#include "surfaces/backend/backend.h"

namespace vuo {

class LocalBackend final : public Backend {
public:
    // `ctx` is the acting administrator over the opened engine; the backend keeps its share of the engine.
    explicit LocalBackend(Context ctx);
    // Stops the engine's job threads: nothing runs on for a backend that is gone.
    ~LocalBackend() override;
    LocalBackend(const LocalBackend&) = delete;
    LocalBackend& operator=(const LocalBackend&) = delete;

    const Context& context() const { return ctx_; }

    std::string connection() const override;
    Result<Json> whoami() const override;
    Result<Json> meta() const override;
    Result<std::optional<Json>> catalog_entry(const std::string& section, const std::string& name) const override;
    Result<Json> overview() const override;
    Result<std::string> catalog() const override;
    Result<Json> describe(const std::string& name) const override;
    Result<Json> list(const std::string& resource, const Query& params) const override;
    Result<Json> get(const std::string& resource, const std::string& id) const override;
    Result<Json> create(const std::string& resource, Json body) const override;
    Result<Json> update(const std::string& resource, const std::string& id, Json changes) const override;
    Result<Json> delete_(const std::string& resource, const std::string& id) const override;
    Result<Json> action(const std::string& resource, const std::string& id, const std::string& action,
                        Json args) const override;
    Result<Json> run(const std::string& command, Json args) const override;
    Result<Json> search(const std::string& text, std::size_t limit) const override;
    Result<Json> upload(const std::string& name, const std::string& content_type,
                        const std::optional<std::string>& folder, ByteSource reader) const override;
    Result<Json> download(const std::string& id, const ByteSink& writer) const override;

private:
    Context ctx_;
};

}  // namespace vuo
