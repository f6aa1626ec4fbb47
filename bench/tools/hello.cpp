// vuo_bench_hello [port]: the reference server of bench/http_wrk.sh, until it is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "bench/tools/hello_server.h"

// Starts HelloServer on the given port, or on one the system picks when none is given, prints the
// bound port flushed at once, and parks the main thread while the server's threads answer.
int main(int argc, char** argv) {
    auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    vuo::bench::HelloServer server(port);
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
