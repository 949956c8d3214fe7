#include "core/gif_engine/colour_counts.hpp"

#include <dlfcn.h>
#include <libimagequant.h>

#include <algorithm>
#include <memory>
#include <tuple>

namespace zelvo::core::gif {
namespace {

constexpr std::size_t kBuckets = 1u << 18;
// Exact colours kept at most, in a table twice as large.
constexpr std::size_t kExactColours = 1u << 17;
constexpr std::size_t kExactSlots = 2 * kExactColours;

std::size_t bucket_of(std::uint32_t rgb) {
  return (rgb >> 18 & 0x3f) << 12 | (rgb >> 10 & 0x3f) << 6 | (rgb >> 2 & 0x3f);
}

std::uint32_t rgb_of(const std::uint8_t* pixel) {
  return std::uint32_t{pixel[0]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[2];
}

bool changed(const std::uint8_t* a, const std::uint8_t* b) {
  return a[0] != b[0] || a[1] != b[1] || a[2] != b[2] || ((a[3] >= 128) != (b[3] >= 128));
}

// A change this large in a pixel is part of a new picture, not of grain.
bool changed_much(const std::uint8_t* a, const std::uint8_t* b) {
  return colour_error(Rgb{a[0], a[1], a[2]}, Rgb{b[0], b[1], b[2]}) > 7 * 24 * 24;
}

struct AttrDeleter {
  void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct HistogramDeleter {
  void operator()(liq_histogram* h) const { liq_histogram_destroy(h); }
};
struct ResultDeleter {
  void operator()(liq_result* r) const { liq_result_destroy(r); }
};

// libimagequant runs its k-means on OpenMP threads, by default one per core, which wait for each
// other by spinning: on a busy machine one palette took ten times as long as on one thread. One
// thread is quick enough for a histogram, and gives the same palette whatever the machine, as
// the preview and the export need. The setting is this thread's; libgomp comes with
// libimagequant, and where it does not, nothing runs on other threads anyway.
void quantise_on_this_thread_alone() {
  using SetThreads = void (*)(int);
  static const auto set_threads =
      reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (set_threads) set_threads(1);
}

}  // namespace

ColourCounts::ColourCounts() : exact_(kExactSlots), buckets_(kBuckets) {}

void ColourCounts::add_to_bucket(std::uint32_t rgb, std::uint64_t weight) {
  Bucket& bucket = buckets_[bucket_of(rgb)];
  bucket.count += weight;
  bucket.r += weight * (rgb >> 16);
  bucket.g += weight * (rgb >> 8 & 0xff);
  bucket.b += weight * (rgb & 0xff);
}

void ColourCounts::add(std::uint32_t rgb, std::uint64_t weight) {
  if (saturated_) return add_to_bucket(rgb, weight);
  const std::uint32_t key = rgb + 1;
  for (std::size_t slot = (key * 2654435761u) % kExactSlots;; slot = (slot + 1) % kExactSlots) {
    Exact& e = exact_[slot];
    if (e.key == key) {
      e.count += weight;
      return;
    }
    if (e.key != 0) continue;
    if (exact_used_ < kExactColours) {
      e.key = key;
      e.count = weight;
      ++exact_used_;
      return;
    }
    break;
  }
  // Too many colours to keep each: all of them go to the buckets, the ones counted so far
  // too, so that early frames weigh no more than later ones.
  saturate();
  add_to_bucket(rgb, weight);
}

void ColourCounts::saturate() {
  saturated_ = true;
  for (Exact& e : exact_) {
    if (e.key != 0) add_to_bucket(e.key - 1, e.count);
    e = Exact{};
  }
  exact_used_ = 0;
}

void ColourCounts::add_frame(std::span<const std::uint8_t> rgba,
                             std::span<const std::uint8_t> previous) {
  const std::size_t pixels = rgba.size() / 4;
  bool whole = previous.size() != rgba.size();
  if (!whole) {
    // Sampled on every 16th pixel: enough to tell a cut from motion.
    std::size_t sampled = 0, much = 0;
    for (std::size_t i = 0; i < pixels; i += 16, ++sampled)
      much += changed_much(&rgba[4 * i], &previous[4 * i]);
    whole = much * 2 > sampled;
  }
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* pixel = &rgba[4 * i];
    if (pixel[3] < 128) continue;
    if (whole || changed(pixel, &previous[4 * i])) add(rgb_of(pixel), 1);
  }
}

void ColourCounts::merge(const ColourCounts& other) {
  if (other.saturated_ && !saturated_) saturate();
  for (const Exact& e : other.exact_)
    if (e.key != 0) add(e.key - 1, e.count);
  for (std::size_t i = 0; i < kBuckets; ++i) {
    const Bucket& from = other.buckets_[i];
    if (from.count == 0) continue;
    Bucket& to = buckets_[i];
    to.count += from.count;
    to.r += from.r;
    to.g += from.g;
    to.b += from.b;
  }
}

std::vector<ColourCounts::Entry> ColourCounts::entries() const {
  std::vector<Entry> out;
  for (const Exact& e : exact_) {
    if (e.key == 0) continue;
    const std::uint32_t rgb = e.key - 1;
    out.push_back(
        Entry{Rgb{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8 & 0xff),
                  static_cast<std::uint8_t>(rgb & 0xff)},
              e.count, true});
  }
  for (const Bucket& bucket : buckets_) {
    if (bucket.count == 0) continue;
    auto mean = [&](std::uint64_t sum) {
      return static_cast<std::uint8_t>((sum + bucket.count / 2) / bucket.count);
    };
    out.push_back(Entry{Rgb{mean(bucket.r), mean(bucket.g), mean(bucket.b)}, bucket.count, false});
  }
  // In an order of their own, not of the table's slots, which depend on the order the colours
  // came in: counts gathered over other threads or shares then make the same palette.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.colour, a.exact, a.count) < std::tie(b.colour, b.exact, b.count);
  });
  return out;
}

std::vector<Rgb> quantise_palette(const ColourCounts& counts, int colours) {
  const auto entries = counts.entries();
  if (entries.empty()) return {Rgb{0, 0, 0}};
  std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
  liq_set_max_colors(attr.get(), std::clamp(colours, 2, 256));
  liq_set_speed(attr.get(), 3);
  std::unique_ptr<liq_histogram, HistogramDeleter> histogram(liq_histogram_create(attr.get()));
  // libimagequant counts in 32 bits: the largest count is scaled down to fit, keeping ratios.
  std::uint64_t largest = 0;
  for (const auto& entry : entries) largest = std::max(largest, entry.count);
  const std::uint64_t divisor = largest / (1u << 24) + 1;
  std::vector<liq_histogram_entry> liq_entries;
  liq_entries.reserve(entries.size());
  for (const auto& entry : entries) {
    liq_histogram_entry e{};
    e.color = liq_color{entry.colour[0], entry.colour[1], entry.colour[2], 255};
    e.count = static_cast<unsigned>(std::max<std::uint64_t>(1, entry.count / divisor));
    liq_entries.push_back(e);
  }
  if (liq_histogram_add_colors(histogram.get(), attr.get(), liq_entries.data(),
                               static_cast<int>(liq_entries.size()), 0) != LIQ_OK)
    return {entries.front().colour};
  liq_result* raw = nullptr;
  quantise_on_this_thread_alone();
  if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK || !raw)
    return {entries.front().colour};
  std::unique_ptr<liq_result, ResultDeleter> result(raw);
  const liq_palette* palette = liq_get_palette(result.get());
  std::vector<Rgb> out;
  for (unsigned i = 0; i < palette->count; ++i)
    out.push_back(Rgb{palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
  // The colour of a large flat area is put back exactly where the palette has it a shade or
  // two off (libimagequant works in its own gamma and rounds on the way back): a flat area
  // drawn a shade off loses the faint pattern a screen or a cartoon has, or gets speckled.
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += entry.count;
  std::vector<ColourCounts::Entry> large;
  for (const auto& entry : entries)
    if (entry.exact && entry.count * 500 >= total) large.push_back(entry);
  std::sort(large.begin(), large.end(), [](auto& a, auto& b) { return a.count > b.count; });
  std::vector<bool> snapped(out.size(), false);
  for (const auto& entry : large) {
    std::size_t best = 0;
    int best_error = -1;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const int error = colour_error(out[i], entry.colour);
      if (best_error < 0 || error < best_error) {
        best = i;
        best_error = error;
      }
    }
    if (best_error > 0 && best_error <= 7 * 3 * 3 && !snapped[best]) out[best] = entry.colour;
    snapped[best] = true;
  }
  return out;
}

}  // namespace zelvo::core::gif
