// Open event streams end once the person or token behind them loses the right to them.
#include "surfaces/http/server_state.h"
#include "surfaces/http/stream_routes.h"

namespace vuo {

using namespace net;

using Owners = std::set<HttpServer::StreamOwner>;

// Only a clear refusal ends a stream; a busy or failing database leaves it open until the next check.
static Owners owners_without_rights(Engine& engine, const Owners& owners) {
    Owners lost;
    for (const auto& owner : owners) {
        auto actor = stream_actor(engine, owner.first, owner.second);
        if (!actor && actor.error().kind == ErrorKind::unauthorized) lost.insert(owner);
    }
    return lost;
}

asio::awaitable<void> watch_stream_rights(std::shared_ptr<HttpServer> s) {
    for (;;) {
        if (s->stopping.load()) co_return;
        if (!s->check_requested.load()) {
            s->stream_check.expires_after(s->options.stream_check);
            co_await s->stream_check.async_wait(use_tuple);
            if (s->stopping.load()) co_return;
        }
        s->check_requested.store(false);
        Owners owners;
        {
            std::lock_guard<std::mutex> g(s->streams_mutex);
            for (const auto& entry : s->streams) owners.insert(entry.second.second);
        }
        if (owners.empty()) continue;
        std::function<Owners()> work = [engine = s->app.engine, owners] { return owners_without_rights(*engine, owners); };
        std::optional<Owners> lost = co_await run_on_pool<Owners>(s->pool, std::move(work));
        if (!lost || lost->empty()) continue;
        std::lock_guard<std::mutex> g(s->streams_mutex);
        for (const auto& entry : s->streams) {
            if (!lost->count(entry.second.second)) continue;
            auto c = entry.second.first.lock();
            if (!c) continue;
            asio::post(c->ex, [c] {
                c->rights_ended = true;
                c->wake.cancel();
            });
        }
    }
}

}  // namespace vuo
