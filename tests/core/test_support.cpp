#include "test_support.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "core/context/render_queue.hpp"
#include "core/process/platform.hpp"
#include "core/render/export_segments.hpp"

extern char** environ;

namespace zelvo::test {
namespace fs = std::filesystem;

namespace {

// Taken before any test points TMPDIR elsewhere, so cached fixtures outlive such tests.
const fs::path kStartupTempDir = fs::temp_directory_path();

fs::path make_scratch(const fs::path& base) {
  std::string tmpl = (base / "zelvo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Fixture clips live for the whole test binary.
struct FixtureCache {
  ScratchDir dir{kStartupTempDir};
  std::mutex mutex;
  std::map<std::string, fs::path> clips;
};

FixtureCache& cache() {
  static FixtureCache instance;
  return instance;
}

// 160x90 grey pictures whose frame number is drawn as ten bits, black or white columns 16
// pixels wide, lowest first: they survive scaling and any palette. `rate` is "24", "24000_1001"
// and so on (8 s); "short_picture" is 6 s of 25 fps picture and 12 s of sound; "false_sync" is
// 8 s at 25 fps with one key frame, its sync samples rewritten below.
std::vector<std::string> numbered_recipe(const std::string& rate, const std::string& o) {
  const auto picture = [](const std::string& fps, int seconds) {
    return "color=black:size=160x90:rate=" + fps + ":duration=" + std::to_string(seconds) +
           ",format=gray,geq=lum='if(mod(floor(N/pow(2,floor(X/16))),2),235,16)'";
  };
  std::vector<std::string> args{"-f", "lavfi", "-i"};
  if (rate == "short_picture") {
    args.insert(args.end(),
                {picture("25", 6), "-f", "lavfi", "-i", "sine=duration=12", "-c:a", "aac"});
  } else if (rate == "false_sync") {
    args.insert(args.end(), {picture("25", 8), "-x264-params", "keyint=1000:scenecut=0"});
  } else {
    std::string fps = rate;
    std::replace(fps.begin(), fps.end(), '_', '/');
    args.push_back(picture(fps, 8));
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", o});
  return args;
}

// The arguments that encode the lavfi graph `graph` as H.264 into `out`.
std::vector<std::string> lavfi_h264(const std::string& graph, const std::string& out) {
  return {"-f",      "lavfi",     "-i",       graph,     "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", out};
}

std::vector<std::string> recipe(const std::string& kind, const fs::path& out) {
  const std::string o = out.string();
  if (kind == "h264") return lavfi_h264("testsrc2=size=320x240:rate=25:duration=4", o);
  if (kind == "noisy_motion")  // camera-like grain over moving content: every setting weighs
    return lavfi_h264("testsrc2=size=320x180:rate=25:duration=5,noise=alls=24:allf=t", o);
  if (kind == "rotated")
    return {"-i", fixture_clip("h264").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", o};
  if (kind == "alpha_mov")
    return {"-f",   "lavfi", "-i", "testsrc2=size=128x96:rate=10:duration=1,format=rgba",
            "-c:v", "qtrle", o};
  if (kind == "vp9_alpha" || kind == "vp8_alpha") {
    // An opaque disc that moves across a transparent picture, under a strip whose alpha waves
    // about the half, where the threshold of one level decides each pixel.
    const std::string sticker =
        "testsrc2=size=160x120:rate=24:duration=3,format=yuva420p,geq=lum='lum(X,Y)':"
        "cb='cb(X,Y)':cr='cr(X,Y)':a='if(lt(hypot(X-20-T*40,Y-64),34),255,"
        "if(lt(Y,24),clip(128+110*sin(X/6+T*5),0,255),0))'";
    std::vector<std::string> args{"-f",       "lavfi",     "-i",       sticker,     "-pix_fmt",
                                  "yuva420p", "-deadline", "realtime", "-cpu-used", "8"};
    if (kind == "vp9_alpha")
      args.insert(args.end(), {"-c:v", "libvpx-vp9"});
    else
      args.insert(args.end(), {"-c:v", "libvpx", "-auto-alt-ref", "0"});
    args.push_back(o);
    return args;
  }
  if (kind == "webm_alpha_tag_only")  // opaque VP9 whose track still says it has alpha
    return {"-f",
            "lavfi",
            "-i",
            "testsrc2=size=64x48:rate=10:duration=1",
            "-c:v",
            "libvpx-vp9",
            "-deadline",
            "realtime",
            "-metadata:s:v:0",
            "alpha_mode=1",
            o};
  if (kind == "spoofing_metadata")
    return {"-f",
            "lavfi",
            "-i",
            "testsrc2=size=640x360:rate=10:duration=3",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-metadata",
            "title=Duration: 10:00:00.00",
            "-metadata",
            "comment=x\n  Duration: 10:00:00.00, start: 0.000000, bitrate: 9 kb/s\n"
            "  Stream #9:9: Video: h264, rgba, 4000x3000, 60 fps\n"
            "      displaymatrix: rotation of 90.00 degrees\n      alpha_mode : 1",
            o};
  if (kind == "audio_outlasts_video")  // 2 s of 25 fps video, 4 s of sound: a long tail
    return {"-f",       "lavfi",   "-i",      "testsrc2=size=160x120:rate=25:duration=2",
            "-f",       "lavfi",   "-i",      "sine=frequency=440:duration=4",
            "-c:v",     "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-c:a",    "aac",
            o};
  if (kind == "one_fps")  // frames at 0, 1, 2, 3, 4 s, each unlike the others
    return lavfi_h264("testsrc2=size=160x120:rate=1:duration=5", o);
  if (kind == "sar_12_11")  // 3GP-style QCIF with 12:11 pixels: shown as 192x144
    return lavfi_h264("testsrc2=size=176x144:rate=10:duration=1,setsar=12/11", o);
  if (kind == "sar_16_15")  // PAL 4:3 with 16:15 pixels: shown as 768x576
    return lavfi_h264("testsrc2=size=720x576:rate=10:duration=1,setsar=16/15", o);
  if (kind == "still_picture")  // a screen-recording-like still picture, one small square moving
    return lavfi_h264(
        "testsrc2=size=320x240:rate=1:duration=1,loop=loop=-1:size=1,fps=25,trim=duration=4[bg];"
        "color=c=red:size=16x12:rate=25:duration=4[fg];"
        "[bg][fg]overlay=x='mod(t*80,300)':y=100:shortest=1",
        o);
  if (kind == "thirty_fps")  // 2 s at 30 fps, each frame unlike the one before
    return lavfi_h264("testsrc2=size=160x120:rate=30:duration=2", o);
  if (kind == "cut_to_flat")  // 1 s of grainy motion, then a cut to 1 s of flat pink
    return lavfi_h264(
        "testsrc2=size=160x120:rate=25:duration=1,noise=alls=20:allf=t[motion];"
        "color=c=0xc08090:size=160x120:rate=25:duration=1[flat];"
        "[motion][flat]concat=n=2:v=1:a=0",
        o);
  if (kind == "flat_after_quarter")  // black for 0.25 s, then flat green to the end at 1 s
    return lavfi_h264(
        "color=c=black:size=160x120:rate=25:duration=0.25[dark];"
        "color=c=0x30a040:size=160x120:rate=25:duration=0.75[flat];"
        "[dark][flat]concat=n=2:v=1:a=0",
        o);
  if (kind == "audio_only")
    return {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", o};
  if (kind == "one_key_frame")  // 8 s of P and B frames after the first, moov at the end
    return {"-f",       "lavfi",   "-i",           "testsrc2=size=320x240:rate=25:duration=8",
            "-c:v",     "libx264", "-preset",      "veryfast",
            "-pix_fmt", "yuv420p", "-x264-params", "keyint=1000:min-keyint=1000:scenecut=0",
            o};
  if (kind == "open_gop")  // key frames every 2 s whose leading B frames refer to the GOP before
    return {"-f",       "lavfi",   "-i",           "testsrc2=size=320x240:rate=25:duration=8",
            "-c:v",     "libx264", "-preset",      "veryfast",
            "-pix_fmt", "yuv420p", "-x264-params", "keyint=50:open_gop=1:scenecut=0",
            o};
  if (kind == "camera_like")  // open GOPs of 1 s, 16:15 pixels, grain, sound 2 s longer
    return {"-f",
            "lavfi",
            "-i",
            "testsrc2=size=720x576:rate=25:duration=6,noise=alls=10:allf=t,setsar=16/15",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440:duration=8",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-pix_fmt",
            "yuv420p",
            "-x264-params",
            "keyint=25:open_gop=1:scenecut=0",
            "-c:a",
            "aac",
            o};
  if (kind == "two_second_gops")  // closed GOPs: a key frame every 2 s, moov at the end
    return {"-f",       "lavfi",   "-i",           "testsrc2=size=320x240:rate=25:duration=8",
            "-c:v",     "libx264", "-preset",      "veryfast",
            "-pix_fmt", "yuv420p", "-x264-params", "keyint=50:min-keyint=50:scenecut=0",
            o};
  if (kind.starts_with("numbered_")) return numbered_recipe(kind.substr(9), o);
  if (kind == "false_sync_between_keys")  // the same packets; the sync samples rewritten below
    return {"-i", fixture_clip("two_second_gops").string(), "-c", "copy", o};
  if (kind == "false_sync_points")  // the same packets; the sync samples are rewritten below
    return {"-i", fixture_clip("one_key_frame").string(), "-c", "copy", o};
  // 45 s of MPEG-4 part 2, one key frame and a sync sample every second: a seek there decodes
  // damaged pictures, and each lead other ones, as in a source damaged throughout.
  if (kind == "damaged_throughout")
    return {"-f",   "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=45",
            "-c:v", "mpeg4", "-g", "10000",
            "-q:v", "5",     o};
  throw std::runtime_error("unknown fixture " + kind);
}

std::string extension(const std::string& kind) {
  if (kind == "alpha_mov") return ".mov";
  if (kind == "vp9_alpha" || kind == "vp8_alpha" || kind == "webm_alpha_tag_only") return ".webm";
  return ".mp4";
}

std::uint32_t read_u32(const std::string& data, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data.at(at + i));
  return value;
}

std::string u32_bytes(std::uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// Where the box of `type` starts within [from, to), and its size.
std::pair<std::size_t, std::uint32_t> find_box(const std::string& data, std::size_t from,
                                               std::size_t to, std::string_view type) {
  while (from + 8 <= to) {
    const std::uint32_t size = read_u32(data, from);
    if (size < 8) break;
    if (std::string_view(data).substr(from + 4, 4) == type) return {from, size};
    from += size;
  }
  throw std::runtime_error("no " + std::string(type) + " box");
}

// Rewrites the MP4's table of sync samples (stss) to name every `step`-th sample, as some
// camera and streaming files do with frames that cannot be decoded on their own. The file must
// keep its moov box after the media data, so that no chunk offset moves.
void mark_false_sync_samples(const fs::path& file, std::uint32_t step) {
  std::string data = read_file(file);
  std::vector<std::pair<std::size_t, std::uint32_t>> path;
  std::size_t from = 0, to = data.size();
  for (std::string_view type : {"moov", "trak", "mdia", "minf", "stbl"}) {
    path.push_back(find_box(data, from, to, type));
    from = path.back().first + 8;
    to = path.back().first + path.back().second;
  }
  if (path.front().first < find_box(data, 0, data.size(), "mdat").first)
    throw std::runtime_error("moov before mdat");
  const auto stsz = find_box(data, from, to, "stsz");
  const std::uint32_t samples = read_u32(data, stsz.first + 16);
  std::string entries;
  std::uint32_t count = 0;
  for (std::uint32_t n = 1; n <= samples; n += step, ++count) entries += u32_bytes(n);
  const std::string stss =
      u32_bytes(16 + 4 * count) + "stss" + u32_bytes(0) + u32_bytes(count) + entries;
  const auto old = find_box(data, from, to, "stss");
  const std::int64_t growth = std::int64_t(stss.size()) - old.second;
  data.replace(old.first, old.second, stss);
  for (const auto& [at, size] : path) data.replace(at, 4, u32_bytes(std::uint32_t(size + growth)));
  write_file(file, data);
}

}  // namespace

ScratchDir::ScratchDir() : path_(make_scratch(fs::temp_directory_path())) {}
ScratchDir::ScratchDir(const fs::path& base) : path_(make_scratch(base)) {}
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path ffmpeg_dir() {
  return ZELVO_TEST_FFMPEG_DIR;
}

bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> full{
      (ffmpeg_dir() / "ffmpeg").string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path fixture_clip(const std::string& kind) {
  {
    std::lock_guard lock(cache().mutex);
    if (auto it = cache().clips.find(kind); it != cache().clips.end()) return it->second;
  }
  fs::path out = cache().dir / (kind + extension(kind));
  if (!run_ffmpeg(recipe(kind, out))) throw std::runtime_error("could not make fixture " + kind);
  // A sync sample every second, of which only the first is a key frame.
  if (kind == "false_sync_points" || kind == "false_sync_between_keys" ||
      kind == "numbered_false_sync" || kind == "damaged_throughout")
    mark_false_sync_samples(out, 25);
  std::lock_guard lock(cache().mutex);
  cache().clips[kind] = out;
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  const std::string all = read_file(path);
  for (std::size_t pos = 0, next; (next = all.find('\n', pos)) != std::string::npos; pos = next + 1)
    lines.push_back(all.substr(pos, next - pos));
  return lines;
}

void write_file(const fs::path& path, const std::string& data, bool executable) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  if (executable)
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> directory_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  return names;
}

std::string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    auto index = alphabet.find(c);
    if (index == std::string::npos) break;
    value = (value << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

Masks masks_of(const std::vector<std::string>& frames) {
  Masks masks;
  for (const auto& rgba : frames) {
    std::vector<bool> mask(rgba.size() / 4);
    for (std::size_t i = 0; i < mask.size(); ++i)
      mask[i] = static_cast<unsigned char>(rgba[4 * i + 3]) < 128;
    masks.push_back(std::move(mask));
  }
  return masks;
}

std::uint32_t parts_at_once() {
  return core::parts_at_once(core::usable_cores(), core::default_render_slots());
}

}  // namespace zelvo::test
