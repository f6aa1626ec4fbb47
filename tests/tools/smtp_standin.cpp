// The SMTP stand-in of the tests, run by hand: prints its port and certificate, then every line it hears.
//   vuo_smtp_standin [--tls none|starttls|start] [--user NAME --password WORD] [--refuse ADDRESS]... [--silent]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tests/modules/notify/smtp_standin.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

int usage() {
    std::cerr << "usage: vuo_smtp_standin [--tls none|starttls|start] [--user NAME --password WORD] "
                 "[--refuse ADDRESS]... [--silent]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vuo::SmtpStandInOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that needs a value but comes last matches no branch below and ends in the
        // usage text.
        bool has_value = i + 1 < argc;
        if (arg == "--silent") {
            options.silent = true;
        } else if (arg == "--tls" && has_value) {
            std::string v = argv[++i];
            if (v == "none") options.tls = vuo::StandInTls::none;
            else if (v == "starttls") options.tls = vuo::StandInTls::starttls;
            else if (v == "start") options.tls = vuo::StandInTls::from_start;
            else return usage();
        } else if (arg == "--user" && has_value) {
            options.user = argv[++i];
        } else if (arg == "--password" && has_value) {
            options.password = argv[++i];
        } else if (arg == "--refuse" && has_value) {
            options.refused_recipients.push_back(argv[++i]);
        } else {
            return usage();
        }
    }
    options.on_line = [](const std::string& line) { std::cout << "< " << line << std::endl; };
    try {
        vuo::SmtpStandIn standin(options);
        std::cout << "listening on 127.0.0.1:" << standin.port() << "\n" << standin.certificate_pem() << std::flush;
        // Installed after the port is printed; a signal before this point ends the process in the
        // default way.
        std::signal(SIGINT, [](int) { stopping = 1; });
        std::signal(SIGTERM, [](int) { stopping = 1; });
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Reached only after a signal, so whole messages follow all the echoed lines.
        for (const auto& session : standin.sessions())
            for (const auto& message : session.messages) std::cout << "--- message ---\n" << message;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
