/*
 * Runs an outside Python trainer as a child process for a job and turns the lines it prints into
 * job progress. run_trainer picks the interpreter, writes the script, starts the child and then
 * loops over new lines, cancellation, the time limit and the child's exit. A detached thread reads
 * the child's output into a bounded LineChannel that both threads share, so the loop waits on the
 * channel and not on the pipe. The child's errors go to a file, and its last lines become the
 * message when the exit code is not zero.
 */
#include "modules/models/detector_trainer.h"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kernel/engine/engine.h"
#include "kernel/jobs/job_context.h"
#include "kernel/process/child_process.h"
#include "kernel/text.h"

namespace vuo {

const char* const kTrainerNotSetUp =
    "Teaching a YOLO11 detector is not set up on this computer yet. Ask your AI tool with the Vuo Zurur skills "
    "pack to set up the trainer (it installs it in the data folder as detector/venv), or follow docs/HANDOVER.md. "
    "A Python with the `ultralytics` and `onnx` packages can also be named with the VUO_DETECTOR_PYTHON setting.";

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgressPrefix = "VUO_PROGRESS ";
constexpr double kProgressFrom = 0.05;
constexpr double kProgressSpan = 0.98 - 0.05;
constexpr std::size_t kErrorLines = 12;

// Lines from the reader thread to the job's worker. Bounded: a trainer that prints faster than the job
// takes lines waits on its pipe instead of growing the server.
struct LineChannel {
    // Guards every field below; both ends touch them only while holding it.
    std::mutex m;
    std::condition_variable can_put, can_take;
    std::deque<std::string> lines;
    bool closed = false, receiver_gone = false;

    void put(std::string line) {
        std::unique_lock lock(m);
        // The wait must also end on receiver_gone: once the worker has left, nothing takes lines
        // any more, and a reader waiting on a full queue would sleep for good.
        can_put.wait(lock, [&] { return receiver_gone || lines.size() < kTrainerQueuedLines; });
        if (receiver_gone) return;  // nobody listens: the line is dropped and reading goes on
        lines.push_back(std::move(line));
        can_take.notify_one();
    }
    void close() {
        std::lock_guard lock(m);
        closed = true;
        can_take.notify_all();
    }
    // At most `wait` for the next line; none when none came.
    std::optional<std::string> take(std::chrono::milliseconds wait) {
        std::unique_lock lock(m);
        if (!can_take.wait_for(lock, wait, [&] { return !lines.empty(); })) return std::nullopt;
        std::string line = std::move(lines.front());
        lines.pop_front();
        can_put.notify_one();
        return line;
    }
    void leave() {
        std::lock_guard lock(m);
        receiver_gone = true;
        lines.clear();
        can_put.notify_all();
    }
};

// The worker's end: leaving on every path lets a waiting reader drop its lines and finish.
struct ChannelReceiver {
    // Shared with the detached reader, which holds its own pointer, so the channel lives until the
    // later of the two ends is done.
    std::shared_ptr<LineChannel> channel;
    ~ChannelReceiver() {
        if (channel) channel->leave();
    }
};

// Reads the trainer's standard output line by line through an 8 KiB buffer. Ends at the end of the output,
// at a read failure or at a line that is not UTF-8; then closes the pipe and the channel.
void read_trainer_output(int fd, std::shared_ptr<LineChannel> channel) {
    // An exception that left a detached thread would end the whole server, so even a failed
    // allocation stops here, and the pipe and channel are still closed below.
    try {
        char buffer[8192];
        std::string line;
        // `cut` marks a line that lost bytes to the length limit; `bad` ends the reading for good.
        bool cut = false, bad = false;
        auto finish_line = [&]() {
            // In a cut line the last kept byte is not the line's real end, so a carriage return
            // there is content and stays.
            if (!line.empty() && line.back() == '\r' && !cut) line.pop_back();
            // The limit may fall in the middle of a multi-byte character; without dropping that
            // piece, a long but valid line would fail the check below and end the reading.
            if (cut) line.resize(line.size() - utf8_open_tail(line));
            if (!valid_utf8(line)) {
                bad = true;
                return;
            }
            channel->put(std::move(line));
            line.clear();
            cut = false;
        };
        while (!bad) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (!chunk.empty() && !bad) {
                const std::size_t feed = chunk.find('\n');
                const std::string_view part = chunk.substr(0, feed);
                // With 65530 bytes held and a part of 10, the room is 6: six bytes are kept, four
                // are dropped and the line is marked as cut.
                if (line.size() < kTrainerLineBytes) {
                    const std::size_t room = kTrainerLineBytes - line.size();
                    line.append(part.substr(0, room));
                    if (part.size() > room) cut = true;
                } else if (!part.empty()) {
                    cut = true;
                }
                // No line feed yet: the piece stays in `line` and the next read continues it.
                if (feed == std::string_view::npos) break;
                finish_line();
                chunk.remove_prefix(feed + 1);
            }
        }
        // Output that ends without a line feed still delivers its last line.
        if (!bad && !line.empty()) finish_line();
    } catch (...) {
        // Nothing leaves this thread; the job sees the output end.
    }
    ::close(fd);
    channel->close();
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

Result<void> write_whole_file(const fs::path& path, std::string_view text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk may show only here; the stream is therefore
    // checked after it.
    if (f) f.close();
    if (!f) return internal_error("writing " + path.string() + " failed");
    return {};
}

}  // namespace

fs::path detector_folder(const Context& ctx) { return ctx.engine->config.data / "detector"; }

std::optional<std::pair<double, std::string>> trainer_progress(std::string_view line) {
    if (line.size() < kProgressPrefix.size() || line.substr(0, kProgressPrefix.size()) != kProgressPrefix)
        return std::nullopt;
    const std::string_view rest = line.substr(kProgressPrefix.size());
    // Only the first space splits, so the words may contain spaces themselves.
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view fraction = rest.substr(0, space);
    double x = 0;
    const auto [end, ec] = std::from_chars(fraction.data(), fraction.data() + fraction.size(), x);
    // The whole field must be a number: "0.5x" stops early, and "nan" and "inf" parse but are not
    // finite.
    const bool number = ec == std::errc() && end == fraction.data() + fraction.size() && std::isfinite(x);
    // A fraction of 0.5 gives 0.05 + 0.93 × 0.5 = 0.515. A field that is no number still reports
    // its words, at 0.05.
    const double progress = number ? kProgressFrom + kProgressSpan * x : kProgressFrom;
    return std::pair<double, std::string>(progress, std::string(rest.substr(space + 1)));
}

std::string trainer_error_tail(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return "";
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (size < 0) return "";
    const std::streamoff from = size > std::streamoff(kTrainerErrorTailBytes) ? size - std::streamoff(kTrainerErrorTailBytes) : 0;
    f.seekg(from);
    std::string text(static_cast<std::size_t>(size - from), '\0');
    if (!text.empty() && !f.read(text.data(), static_cast<std::streamsize>(text.size()))) return "";
    // A tail cut from a longer file starts inside a line: its first whole line is after the first line feed.
    if (from > 0) {
        const std::size_t feed = text.find('\n');
        text = feed == std::string::npos ? std::string() : text.substr(feed + 1);
    }
    // Checked after the partial first line is gone, since the cut may have split a character in
    // it.
    if (!valid_utf8(text)) return "";
    // These views point into `text`, which must not change until `out` has been built.
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        std::string_view one = rest.substr(0, feed);
        if (feed != std::string_view::npos && !one.empty() && one.back() == '\r') one.remove_suffix(1);
        lines.push_back(one);
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
    }
    std::string out;
    // Of 15 lines the first one kept is index 3, which leaves the last 12.
    const std::size_t first = lines.size() > kErrorLines ? lines.size() - kErrorLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

Result<void> run_trainer(const JobContext& job, const fs::path& work, std::int64_t epochs, std::int64_t train_size,
                         std::chrono::seconds limit) {
    const fs::path folder = detector_folder(job.ctx);
    std::string interpreter;
    // A blank setting counts as unset. A named interpreter is not looked up here; if it is
    // missing, start_child reports not_found and the same set-up message is given.
    if (auto named = env_text("VUO_DETECTOR_PYTHON"); named && !is_blank(*named)) {
        interpreter = *named;
    } else {
        const fs::path fallback = folder / "venv" / "bin" / "python";
        std::error_code ec;
        if (!fs::exists(fallback, ec) || ec) return invalid(kTrainerNotSetUp);
        interpreter = fallback.string();
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return internal_error("cannot create " + folder.string() + ": " + ec.message());
    const fs::path script = work / "train_yolo.py";
    if (auto written = write_whole_file(script, train_yolo_script()); !written) return written.error();
    const std::string weights = env_text("VUO_DETECTOR_WEIGHTS").value_or("yolo11n.pt");
    const std::string device = env_text("VUO_DETECTOR_DEVICE").value_or("cpu");

    ChildSpec spec;
    // The values after the script are passed by position, without names, so their order must match
    // what the script reads.
    spec.argv = {interpreter,
                 "-I",
                 script.string(),
                 (work / "data").string(),
                 (work / "out").string(),
                 std::to_string(epochs),
                 std::to_string(train_size),
                 weights,
                 device};
    // The detector settings travel as arguments; nothing else of ours, passwords and keys above all, is the
    // trainer's business.
    spec.environment = child_environment("VUO_", {"PYTHONUNBUFFERED=1"});
    // Relative paths in the child start in this folder, which is shared between jobs, unlike
    // `work`.
    spec.working_folder = folder;
    // A file needs no second reader thread, and the child cannot stall on a full error pipe.
    spec.error_file = work / "trainer-errors.txt";
    auto started = start_child(spec);
    if (!started) {
        if (started.error().kind == ErrorKind::not_found) return invalid(kTrainerNotSetUp);
        return started.error();
    }
    ChildProcess child = std::move(*started);
    // The descriptor is ours from here: the reader thread closes it, or the handler below does
    // when that thread cannot start.
    const int output = child.take_output();
    if (output < 0) return internal_error("the trainer has no output");

    // Declared after `child`, so it is destroyed first on return and a waiting reader is released
    // before the child's handle goes.
    ChannelReceiver receiver{std::make_shared<LineChannel>()};
    try {
        std::thread(read_trainer_output, output, receiver.channel).detach();
    } catch (const std::system_error& e) {
        ::close(output);
        return internal_error(std::string("cannot start the trainer's reader: ") + e.what());
    }

    // A steady clock keeps the limit right when the system time is changed.
    const auto started_at = std::chrono::steady_clock::now();
    for (;;) {
        // The wait of one second bounds how long a silent trainer can delay the checks below.
        if (auto line = receiver.channel->take(std::chrono::seconds(1))) {
            if (auto progress = trainer_progress(*line)) {
                if (auto s = set_job_progress(job, progress->first, progress->second); !s) return s.error();
            }
        }
        if (job_cancel_requested(job)) return conflict("the job was cancelled");
        // Whole seconds are compared, rounded down: with a limit of 14400 the run is stopped once
        // 14401 seconds have passed.
        if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at) > limit)
            return conflict("teaching took longer than 4 hours and was stopped");
        // The outer result tells whether polling worked; the inner value is empty while the child
        // runs and then holds its exit code.
        auto ended = child.poll_exit();
        if (!ended) return ended.error();
        if (!*ended) continue;
        if (**ended == 0) return {};
        return invalid("The trainer stopped with an error:\n" + trainer_error_tail(spec.error_file));
    }
}

}  // namespace vuo
