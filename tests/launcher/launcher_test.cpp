// The launcher's decisions on a fake platform with a fake clock: a failing probe takes its full 300 ms,
// so the start limit is tested in milliseconds, never by waiting.
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vuo::launcher {
namespace {

// Records what launcher_main does through the platform and answers from fields that a test sets
// beforehand. The defaults describe a machine where each step succeeds but no server ever answers
// a probe, so a test changes only what it is about. Time moves only when a probe, a pause or a
// server start adds to clock.
struct FakeLauncherWorld {
    std::int64_t clock = 0;
    // Probes are counted from 1; 0 means no probe is ever answered.
    int answering_probe = 0;
    std::int64_t start_takes = 0;
    std::map<std::string, std::string> env{{"HOME", "/home/ada"}};
    Answer<std::string> own = Answer<std::string>::ok("/opt/vuo/vuo-zuzor");
    Outcome folders = Outcome::ok();
    Answer<LogHandles> log = Answer<LogHandles>::ok(LogHandles{7, 8});
    Outcome start = Outcome::ok();
    Outcome browser = Outcome::ok();

    // One entry per recorded call, in order and with its argument. Reads of env and now are left
    // out, so the exact lists below don't depend on how often the launcher looks at them.
    std::vector<std::string> calls;
    std::vector<std::int64_t> probes_at;
    std::vector<std::string> shown;
    std::vector<std::string> start_args;
    LogHandles start_log;
    // Stays -1 until start_server runs; offsets measured from it mean something only after a
    // start.
    std::int64_t started_at = -1;

    // The lambdas hold this and read the fields when called, so the world must outlive the
    // returned platform and must not be moved or copied in its place.
    LauncherPlatform platform() {
        LauncherPlatform p;
        p.probe = [this](int ms) {
            calls.push_back("probe " + std::to_string(ms));
            probes_at.push_back(clock);
            // The time was pushed just above, so the size is this probe's own number: with
            // answering_probe = 2 the first probe fails and the second succeeds. An answer costs 1
            // ms, a failure the whole timeout.
            if (static_cast<int>(probes_at.size()) == answering_probe) {
                clock += 1;
                return true;
            }
            clock += ms;
            return false;
        };
        p.own_program = [this] {
            calls.push_back("own_program");
            return own;
        };
        p.env = [this](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        p.make_folders = [this](const std::string& path) {
            calls.push_back("make_folders " + path);
            return folders;
        };
        p.open_log = [this](const std::string& path) {
            calls.push_back("open_log " + path);
            return log;
        };
        p.start_server = [this](const std::string& program, const std::vector<std::string>& args,
                                const LogHandles& handles) {
            calls.push_back("start_server " + program);
            start_args = args;
            start_log = handles;
            // The start's duration is added before started_at is taken, so the recorded moment is
            // when the start returned, not when it was asked for. A failing start also gets here.
            clock += start_takes;
            started_at = clock;
            return start;
        };
        p.open_browser = [this](const std::string& url) {
            calls.push_back("open_browser " + url);
            return browser;
        };
        p.now = [this] { return clock; };
        p.pause = [this](int ms) {
            calls.push_back("pause " + std::to_string(ms));
            clock += ms;
        };
        p.show_error = [this](const std::string& text) {
            calls.push_back("show_error");
            shown.push_back(text);
        };
        return p;
    }

    // Probe times relative to the end of the start. Index 0 is skipped because the launcher probes
    // once before it starts anything; without a start the result is meaningless.
    std::vector<std::int64_t> probes_after_start() const {
        std::vector<std::int64_t> out;
        for (std::size_t i = 1; i < probes_at.size(); ++i) out.push_back(probes_at[i] - started_at);
        return out;
    }
};

// Comparing the whole call list also proves what is absent: no path lookup, no folder, no log and
// no start when the first probe succeeds.
TEST(Launcher, AServerThatAnswersIsOpenedAndNothingElseHappens) {
    FakeLauncherWorld w;
    w.answering_probe = 1;
    launcher_main(w.platform());
    EXPECT_EQ(w.calls, (std::vector<std::string>{"probe 300", "open_browser http://127.0.0.1:8790"}));
    EXPECT_TRUE(w.shown.empty());
}

TEST(Launcher, StartsTheServerBesideItselfAndOpensOnceThePortAnswers) {
    FakeLauncherWorld w;
    w.answering_probe = 11;  // the tenth probe after the start
    w.start_takes = 1000;
    launcher_main(w.platform());

    std::vector<std::string> expected = {"probe 300", "own_program", "make_folders /home/ada/Vuo Zurur",
                                         "open_log /home/ada/Vuo Zurur/server.log", "start_server /opt/vuo/vuo"};
    // Nine failed rounds of probe and pause; the tenth probe answers, so no pause comes between it
    // and the browser.
    for (int i = 0; i < 9; ++i) expected.insert(expected.end(), {"probe 300", "pause 500"});
    expected.insert(expected.end(), {"probe 300", "open_browser http://127.0.0.1:8790"});
    EXPECT_EQ(w.calls, expected);
    EXPECT_EQ(w.start_args,
              (std::vector<std::string>{"--data", "/home/ada/Vuo Zurur", "serve", "--bind", "127.0.0.1:8790"}));
    // The two handles have different numbers, so swapping output and error would show here.
    EXPECT_EQ(w.start_log.out, 7);
    EXPECT_EQ(w.start_log.err, 8);
    // The clock starts after the server program was started, however long that took.
    EXPECT_EQ(w.probes_after_start().front(), 0);
    // Each failed round costs 300 + 500 = 800 ms, so the tenth probe begins 7200 ms after the
    // start.
    EXPECT_EQ(w.probes_after_start().back(), 9 * 800);
    EXPECT_TRUE(w.shown.empty());
}

// No probe is answered here. Rounds of 800 ms fit 50 times into 40,000 ms: the last probe begins
// at 39,200, fails at 39,500, and its pause ends exactly on the limit, where the launcher must
// stop without a further probe.
TEST(Launcher, GivesUpFortySecondsAfterTheStart) {
    FakeLauncherWorld w;
    w.start_takes = 250;
    launcher_main(w.platform());

    std::vector<std::int64_t> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(i * 800);
    EXPECT_EQ(w.probes_after_start(), expected);
    EXPECT_EQ(w.clock - w.started_at, 40'000);
    EXPECT_EQ(w.calls.back(), "show_error");
    EXPECT_EQ(w.calls[w.calls.size() - 2], "pause 500");
    // An ASSERT, because the next check reads shown[0].
    ASSERT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.shown[0],
              "Vuo Zurur could not start: the server did not start. Its messages are in "
              "/home/ada/Vuo Zurur/server.log");
}

// Each row breaks one step and names the message and the call that must come directly before it.
// That pair shows the run went as far as the broken step and did nothing after it except report.
TEST(Launcher, EachFailureIsShownOnceAndStopsTheRun) {
    struct Row {
        const char* name;
        std::function<void(FakeLauncherWorld&)> setup;
        const char* shown;
        const char* last_call_before_error;
    };
    const std::vector<Row> rows = {
        {"own path", [](FakeLauncherWorld& w) { w.own = Answer<std::string>::failed("No such file or directory"); },
         "Vuo Zurur could not start: No such file or directory", "own_program"},
        {"data folder", [](FakeLauncherWorld& w) { w.folders = Outcome::failed("Permission denied"); },
         "Vuo Zurur could not start: could not make the data folder /home/ada/Vuo Zurur: Permission denied",
         "make_folders /home/ada/Vuo Zurur"},
        {"log or its second handle",
         [](FakeLauncherWorld& w) { w.log = Answer<LogHandles>::failed("Too many open files"); },
         "Vuo Zurur could not start: Too many open files", "open_log /home/ada/Vuo Zurur/server.log"},
        {"server program", [](FakeLauncherWorld& w) { w.start = Outcome::failed("No such file or directory"); },
         "Vuo Zurur could not start: could not start /opt/vuo/vuo: No such file or directory",
         "start_server /opt/vuo/vuo"},
        // The browser's failure has no prefix: the server is running and the address is what the person needs.
        {"browser after a start",
         [](FakeLauncherWorld& w) {
             // The first probe fails, so the server is started, and the second one answers, which
             // leads to the browser step.
             w.answering_probe = 2;
             w.browser = Outcome::failed("No such file or directory");
         },
         "Open http://127.0.0.1:8790 in your browser (No such file or directory).",
         "open_browser http://127.0.0.1:8790"},
        {"browser of a running server",
         [](FakeLauncherWorld& w) {
             w.answering_probe = 1;
             w.browser = Outcome::failed("Permission denied");
         },
         "Open http://127.0.0.1:8790 in your browser (Permission denied).", "open_browser http://127.0.0.1:8790"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeLauncherWorld w;
        row.setup(w);
        launcher_main(w.platform());
        // The size is unsigned, so size() - 2 would wrap round to a huge index if fewer than two
        // calls were recorded.
        ASSERT_GE(w.calls.size(), 2u);
        EXPECT_EQ(w.calls.back(), "show_error");
        EXPECT_EQ(w.calls[w.calls.size() - 2], row.last_call_before_error);
        // Comparing the whole vector also catches a message shown twice.
        EXPECT_EQ(w.shown, std::vector<std::string>{row.shown});
    }
}

// LOCALAPPDATA wins over HOME, and the current folder is the last resort. The path is checked in
// the three places that use it: the folder made, the log's location and the --data argument.
TEST(Launcher, TheDataFolderLiesInLocalAppDataElseHomeElseHere) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        const char* data;
    };
    const std::vector<Row> rows = {
        {"local application data first", {{"LOCALAPPDATA", "/l"}, {"HOME", "/home/ada"}}, "/l/Vuo Zurur"},
        {"home", {{"HOME", "/home/ada"}}, "/home/ada/Vuo Zurur"},
        {"home with a final slash", {{"HOME", "/home/ada/"}}, "/home/ada/Vuo Zurur"},
        {"neither", {}, "./Vuo Zurur"},
        // Set but empty still counts as set, so the folder lands in the current one without "./".
        {"empty local application data", {{"LOCALAPPDATA", ""}, {"HOME", "/home/ada"}}, "Vuo Zurur"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeLauncherWorld w;
        // Replaces the whole map, so the default HOME is gone in rows that don't list it.
        w.env = row.env;
        // Letting the second probe answer forces a start, and so the folder and log steps, yet
        // ends the run without waiting out the limit.
        w.answering_probe = 2;
        launcher_main(w.platform());
        ASSERT_GE(w.calls.size(), 4u);
        // Calls 0 and 1 are the first probe and own_program, which puts the folder at 2 and the
        // log at 3.
        EXPECT_EQ(w.calls[2], std::string("make_folders ") + row.data);
        EXPECT_EQ(w.calls[3], std::string("open_log ") + row.data + "/server.log");
        ASSERT_EQ(w.start_args.size(), 5u);
        EXPECT_EQ(w.start_args[1], row.data);
    }
}

// The last path component is replaced and everything up to the final slash is kept, spaces
// included. A path with no slash gives the bare program name.
TEST(Launcher, TheServerProgramIsFoundBesideTheLauncher) {
    EXPECT_EQ(beside_program("/opt/vuo zurur/bin/vuo-zuzor", "vuo"), "/opt/vuo zurur/bin/vuo");
    EXPECT_EQ(beside_program("/vuo-zuzor", "vuo"), "/vuo");
    EXPECT_EQ(beside_program("vuo-zuzor", "vuo"), "vuo");
}

TEST(Launcher, TheServerGetsExactlyOnePublicAddress) {
    // Three of the seven entries go: both assignments of VUO_PUBLIC_URL and the bare name without
    // an equals sign. The longer name and the lower-case one stay because the match is on the
    // exact name. The launcher's own value is appended last, giving five.
    auto env = server_environment({"PATH=/usr/bin", "VUO_PUBLIC_URL=http://example.invalid", "HOME=/home/ada",
                                   "VUO_PUBLIC_URL=http://other.invalid", "VUO_PUBLIC_URL_OLD=x",
                                   "VUO_PUBLIC_URL", "vuo_public_url=lower"});
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/ada", "VUO_PUBLIC_URL_OLD=x",
                                             "vuo_public_url=lower", "VUO_PUBLIC_URL=http://127.0.0.1:8790"}));
}

}  // namespace
}  // namespace vuo::launcher
