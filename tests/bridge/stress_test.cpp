// Many previews and estimates at once around an export that is cancelled at a random moment,
// through zelvo-bridge. After every round nothing may be left: no unanswered or twice-answered
// request, no temporary file, no ffmpeg child, no open descriptor, and the file at the export's
// destination is either the untouched earlier one or a complete animation.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "bridge_faults_support.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr int kPreviews = 50;
constexpr int kEstimates = 20;
constexpr std::uint64_t kDefaultSeed = 20240611;
// ZELVO_STRESS_SEED replays a failed run.
std::uint64_t stress_seed() {
  if (const char* text = std::getenv("ZELVO_STRESS_SEED"); text != nullptr && *text != '\0')
    return std::strtoull(text, nullptr, 10);
  return kDefaultSeed;
}

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : engine_(seed) {}
  int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  double real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }
  bool coin() { return integer(0, 1) == 1; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(integer(0, static_cast<int>(items.size()) - 1))];
  }
  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

// Any settings the page could send, out-of-range ones included: they are clamped where used.
Settings random_settings(Dice& dice, const fs::path& input) {
  static const std::vector<std::string> dithers = {"none",       "bayer",           "sierra2",
                                                   "sierra2_4a", "floyd_steinberg", "unknown"};
  Settings s;
  s.input = input.string();
  s.format = dice.coin() ? "gif" : "apng";
  s.fps = dice.integer(0, 30);
  s.width = dice.integer(0, 80);
  s.loop_count = dice.integer(-1, 5);
  // Not below 4: this ffmpeg's palettegen refuses max_colors 2 and 3.
  s.colors = dice.integer(4, 300);
  s.dither = dice.pick(dithers);
  s.keep_alpha = dice.coin();
  s.apng_palette = dice.coin();
  s.apng_max_compression = dice.coin();
  return s;
}

struct Request {
  int id;
  std::string kind;  // "preview", "estimate", "export", "cancel"
  std::string format;
  Json args;
};

// How many answer lines each id got.
std::map<int, int> answer_counts(const std::vector<Json>& lines) {
  std::map<int, int> counts;
  for (const auto& line : lines)
    if (line.is_object() && line.contains("id") && line["id"].is_number_integer())
      ++counts[line["id"].get<int>()];
  return counts;
}

const Json* answer_of(const std::vector<Json>& lines, int id) {
  for (const auto& line : lines)
    if (line.is_object() && line.contains("id") && line["id"] == id) return &line;
  return nullptr;
}

TEST(Stress, PreviewsAndEstimatesAroundAnExportCancelledAtRandom) {
  const std::uint64_t seed = stress_seed();
  RecordProperty("seed", std::to_string(seed));
  std::cout << "seed=" << seed << " (replay with ZELVO_STRESS_SEED=" << seed << ")" << std::endl;
  Dice dice(seed);

  ScratchDir dir;
  const fs::path tmpdir = dir / "tmp";
  fs::create_directory(tmpdir);
  // Small, so that 120 ffmpeg runs a round cost mostly their start-up.
  const fs::path clip = dir / "small.mp4";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=4", "-c:v",
                          "libx264", "-preset", "ultrafast", clip.string()}));
  const fs::path long_clip = dir / "long.mp4";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=20", "-c:v",
                          "libx264", "-preset", "ultrafast", long_clip.string()}));
  const fs::path out_dir = dir / "out";
  fs::create_directory(out_dir);
  BridgeOptions options;
  options.env = {{"TMPDIR", tmpdir.string()}};
  BridgeClient bridge(options);
  const pid_t pid = bridge.pid();

  // Warm up first: the runtime opens its timer descriptors on first use, and they stay.
  std::set<int> all_sent;
  all_sent.insert(bridge.send("probe_video", {{"path", clip.string()}}));
  ASSERT_TRUE(bridge.answer(*all_sent.rbegin()).contains("ok"));
  Settings warm = random_settings(dice, clip);
  all_sent.insert(bridge.send("render_preview_frame", {{"options", warm.json()}, {"time", 1}}));
  ASSERT_TRUE(bridge.answer(*all_sent.rbegin()).contains("ok"));
  ASSERT_TRUE(eventually([&] { return child_processes(pid).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t baseline_fds = open_fd_count(pid);

  int cancelled = 0, finished = 0, superseded = 0;
  std::size_t requests = 0;
  const auto started = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    const std::string earlier = "earlier file of round " + std::to_string(round) + "\n";
    Settings exported = random_settings(dice, long_clip);
    exported.width = dice.integer(64, 128);
    exported.fps = dice.integer(10, 25);
    exported.start = dice.real(0, 2);
    // Short ones tend to finish before the cancel, long ones to be cut by it.
    exported.end = exported.start + (dice.coin() ? dice.real(0.3, 1.5) : dice.real(4, 18));
    const fs::path out = out_dir / (exported.format == "gif" ? "stress.gif" : "stress.png");
    exported.output = out.string();
    write_file(out, earlier);

    std::vector<Request> sent;
    std::vector<std::string> kinds(kPreviews, "preview");
    kinds.insert(kinds.end(), kEstimates, "estimate");
    std::shuffle(kinds.begin(), kinds.end(), dice.engine());
    // The cancel comes once a random number of the other answers are in, and a random while
    // later: from before the export's ffmpeg has started to after it has finished.
    const int cancel_after_answers = dice.integer(0, kPreviews + kEstimates);
    const auto cancel_delay = std::chrono::milliseconds(dice.integer(0, 2000));

    const auto round_start = Clock::now();
    sent.push_back({bridge.send("export_animation", options_args(exported)), "export",
                    exported.format, options_args(exported)});
    const int export_id = sent.front().id;
    for (const auto& kind : kinds) {
      Settings s = random_settings(dice, clip);
      if (kind == "preview") {
        Json args = {{"options", s.json()}, {"time", dice.real(-0.5, 3.5)}};
        sent.push_back({bridge.send("render_preview_frame", args), kind, s.format, args});
      } else {
        // One in four takes the six-sample path: six ffmpeg runs, where the others take one.
        // A second at least, so that every frame rate yields a frame.
        s.start = dice.real(0, 0.8);
        s.end =
            dice.integer(0, 3) == 0 ? s.start + dice.real(3.05, 3.2) : s.start + dice.real(1, 2.5);
        sent.push_back({bridge.send("estimate_output_size", options_args(s)), kind, s.format,
                        options_args(s)});
      }
    }
    const int first_id = sent[1].id, last_id = sent.back().id;
    bridge.wait_until(
        [&](const std::vector<Json>& lines) {
          int answered = 0;
          for (const auto& line : lines) {
            if (!line.is_object() || !line.contains("id") || !line["id"].is_number_integer())
              continue;
            int id = line["id"].get<int>();
            if (id == export_id) return true;
            if (id >= first_id && id <= last_id) ++answered;
          }
          return answered >= cancel_after_answers;
        },
        180s);
    std::this_thread::sleep_for(cancel_delay);
    sent.push_back({bridge.send("cancel_conversion"), "cancel", "", {}});
    requests += sent.size();
    for (const auto& request : sent) all_sent.insert(request.id);

    ASSERT_TRUE(bridge.wait_until(
        [&](const std::vector<Json>& lines) {
          auto counts = answer_counts(lines);
          return std::all_of(sent.begin(), sent.end(),
                             [&](const Request& r) { return counts.contains(r.id); });
        },
        180s))
        << "some requests were never answered";

    // Exactly one answer per request, and none for ids never sent.
    const auto lines = bridge.messages();
    const auto counts = answer_counts(lines);
    for (const auto& [id, count] : counts) {
      EXPECT_TRUE(all_sent.contains(id)) << "answer for an id never sent: " << id;
      EXPECT_EQ(count, 1) << "id " << id;
    }
    // A newer preview or estimate supersedes the earlier ones of its kind; the newest of each
    // must render.
    std::map<std::string, int> newest;
    for (const auto& request : sent) newest[request.kind] = request.id;
    for (const auto& request : sent) {
      const Json& answer = *answer_of(lines, request.id);
      SCOPED_TRACE(request.kind + " " + request.args.dump());
      if ((request.kind == "preview" || request.kind == "estimate") &&
          request.id != newest[request.kind] &&
          answer.value("error", "") == "Remplacée par une demande plus récente.") {
        ++superseded;
        continue;
      }
      if (request.kind == "preview") {
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_TRUE(answer["ok"].get<std::string>().starts_with(
            request.format == "gif" ? "data:image/gif;base64," : "data:image/png;base64,"));
      } else if (request.kind == "estimate") {
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
      } else if (request.kind == "cancel") {
        EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << answer.dump();
      } else if (answer.value("error", "") == "cancelled") {
        ++cancelled;
        EXPECT_EQ(read_file(out), earlier);
      } else {
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        ++finished;
        const std::string bytes = read_file(out);
        EXPECT_EQ(answer["ok"].get<std::uint64_t>(), bytes.size());
        auto animation = parse_animation(bytes);
        ASSERT_TRUE(animation) << "not a complete animation";
        EXPECT_EQ(animation->width, static_cast<std::uint32_t>(exported.width));
      }
    }
    EXPECT_TRUE(leftover_temp_files(tmpdir).empty());
    EXPECT_TRUE(partial_files(out.parent_path()).empty());
    EXPECT_TRUE(child_processes(pid).empty());
    // A child's reader threads close their pipe ends just after the answer is out.
    EXPECT_TRUE(eventually([&] { return open_fd_count(pid) == baseline_fds; }))
        << open_fd_count(pid) << " descriptors open, " << baseline_fds << " at the start";
    std::cout
        << "round " << round << ": cancel after " << cancel_after_answers << " answers and "
        << cancel_delay.count() << " ms, export "
        << answer_of(lines, sent.front().id)->dump().substr(0, 60) << ", "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - round_start).count()
        << " ms" << std::endl;
    fs::remove(out);
    if (HasFatalFailure()) return;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() /
      1000.0;
  std::cout << kRounds << " rounds, " << requests << " requests, " << cancelled
            << " exports cancelled, " << finished << " finished, " << superseded
            << " previews or estimates superseded, " << seconds << " s" << std::endl;
  RecordProperty("requests", std::to_string(requests));
  for (double ratio : bridge.progress_ratios()) {
    EXPECT_GE(ratio, 0.0);
    EXPECT_LE(ratio, 1.0);
  }
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace zelvo::test
