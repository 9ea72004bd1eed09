#pragma once
// What the video renderer's tests share: the fixture with a logger that keeps
// its lines, a capture of standard output for the status lines, options for
// the renderer's pipelines, and the PPM reader for snapshots.
#include "encoded_video.h"
#include "logger.h"
#include "video_renderer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using test_media::encode;
using test_media::solid;

namespace video_test {

constexpr uint32_t teal = 0x3080C0;
constexpr uint32_t orange = 0xE07020;
constexpr int colour_tolerance = 16;

// Collects what the renderer writes to standard output (status lines and
// g_print) through a pipe, so a test can wait for a line as it appears.
class stdout_capture {
  public:
    stdout_capture() {
        fflush(stdout);
        int fds[2];
        if (pipe(fds) != 0) abort();
        saved_ = dup(1);
        dup2(fds[1], 1);
        close(fds[1]);
        read_end_ = fds[0];
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(read_end_, buffer, sizeof(buffer))) > 0) {
                std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            }
        });
    }
    ~stdout_capture() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        reader_.join();
        close(read_end_);
        // GoogleTest reports failures on standard output too: show them.
        if (::testing::Test::HasFailure()) fputs(text_.c_str(), stderr);
    }
    bool wait_for(const std::string &needle, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
    }
    // Everything written so far: a marker sent after it comes back last.
    std::string text() {
        fflush(stdout);
        if (write(1, "\x01", 1) != 1 || !wait_for("\x01")) return {};
        std::lock_guard lock(mutex_);
        std::erase(text_, '\x01');
        return text_;
    }

  private:
    int saved_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

inline std::mutex log_mutex;
inline std::vector<std::string> log_lines;

inline void log_to_list(void *, int level, const char *message) {
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(message);
    // Death tests match on standard error.
    fprintf(stderr, "%s\n", message);
}

inline bool logged(const std::string &needle) {
    std::lock_guard lock(log_mutex);
    for (const auto &line : log_lines) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

inline bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

inline uint64_t now_ns() { return static_cast<uint64_t>(g_get_real_time()) * 1000; }

struct renderer_options {
    std::string sink = "fakesink";
    std::string sink_options;
    std::string decoder = "decodebin";
    std::string converter = "videoconvert";
    std::string rtp;
    int32_t flip[2] = {0, 0};
    bool sync = false;
    bool h265 = false;
    bool coverart = false;
};

struct ppm {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    size_t file_size = 0;
};

inline bool read_ppm(const std::string &path, ppm &out) {
    std::ifstream file(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    out.file_size = data.size();
    int header = 0;
    if (sscanf(data.c_str(), "P6\n%d %d\n255\n%n", &out.width, &out.height, &header) != 2 || header == 0) return false;
    out.rgb.assign(data.begin() + header, data.end());
    return out.rgb.size() == static_cast<size_t>(out.width) * out.height * 3;
}

// True when every pixel lies within a small distance of the colour (the
// codecs' 4:2:0 and colour-range round trips move each channel a little).
inline bool all_pixels_near(const ppm &picture, uint32_t rgb) {
    const int expected[3] = {static_cast<int>(rgb >> 16) & 255, static_cast<int>(rgb >> 8) & 255,
                             static_cast<int>(rgb) & 255};
    for (size_t i = 0; i < picture.rgb.size(); i++) {
        if (std::abs(picture.rgb[i] - expected[i % 3]) > colour_tolerance) return false;
    }
    return !picture.rgb.empty();
}

class VideoRenderer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gstreamer_init()); }

    void SetUp() override {
        setenv("VANTOREL_EMBEDDED", "1", 1);
        {
            std::lock_guard lock(log_mutex);
            log_lines.clear();
        }
        logger = logger_init();
        logger_set_level(logger, LOGGER_DEBUG);
        logger_set_callback(logger, log_to_list, nullptr);
        snapshot_path = (std::filesystem::temp_directory_path() /
                         ("vrender-" + std::to_string(getpid()) + ".ppm")).string();
    }

    void TearDown() override {
        video_renderer_stop();
        video_renderer_destroy();
        video_renderer_set_window_handle(0);
        logger_destroy(logger);
        std::filesystem::remove(snapshot_path);
        unsetenv("VANTOREL_EMBEDDED");
    }

    void init(const renderer_options &o) {
        video_renderer_init(logger, "vrender-test", o.flip, "h264parse", o.rtp.c_str(), o.decoder.c_str(),
                            o.converter.c_str(), o.sink.c_str(), o.sink_options.c_str(), false, o.sync, o.h265,
                            o.coverart, 3, nullptr);
        video_renderer_start();
    }

    static void render(std::vector<test_media::unit> &units, uint64_t time = 0) {
        for (auto &u : units) {
            int length = static_cast<int>(u.size());
            int count = 1;
            EXPECT_EQ(video_renderer_render_buffer(u.data(), &length, &count, &time), 0u);
        }
    }

    // Selects the mirror pipeline, renders the units and waits for their size report.
    static void mirror(std::vector<test_media::unit> &units, stdout_capture &out, int width, int height,
                       bool h265 = false) {
        ASSERT_EQ(video_renderer_choose_codec_and_size(false, h265, width, height, 0, 0, width, height), 0);
        render(units);
        ASSERT_TRUE(out.wait_for("VANTOREL|FRAME|" + std::to_string(width) + "|" + std::to_string(height) + "\n"));
    }

    // Picture of the last frame, through the snapshot file.
    ppm snapshot() {
        ppm picture;
        EXPECT_TRUE(vantorel_snapshot(snapshot_path.c_str()));
        EXPECT_TRUE(read_ppm(snapshot_path, picture));
        return picture;
    }

    logger_t *logger = nullptr;
    std::string snapshot_path;
};

} // namespace video_test
