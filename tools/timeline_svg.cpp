/*
 * Draws one phase's work as an SVG timeline. The phase's work slices are grouped by tile; up to
 * MAX_TIMELINE_ROWS tiles get one row each, and more are summed into bands of neighbouring tiles
 * over time bins, shaded by how busy each cell is. Svg gathers markup in call order, and finish
 * must come last to close the root element. Frame maps cycles to x from the event horizon.
 * draw_axes draws the title, legend, grid and ticks before any work, so the work paints over the
 * grid. A phase with no work gets the axes alone.
 */
#include "timeline_svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "phase_work.hpp"

namespace vessik_exchange::tool {
namespace {

// Margins around the plot in pixels; LEFT leaves room for the tile labels.
inline constexpr double LEFT = 110;
inline constexpr double RIGHT = 24;
inline constexpr double TOP = 64;
inline constexpr double BOTTOM = 48;
inline constexpr double PLOT_WIDTH = 1100;
// Rows never get thinner than this, nor thicker than the largest.
inline constexpr double MIN_ROW_HEIGHT = 4;
inline constexpr double MAX_ROW_HEIGHT = 14;
// Row height aims at this plot height: 300 rows give 3 px, clamped up to 4, so the plot grows to
// 1200 px.
inline constexpr double PLOT_HEIGHT_TARGET = 900;
// Labels on the tile axis stand at least this far apart.
inline constexpr double LABEL_SPACING = 11;
// Band mode: at most this many bands, and time bins this many pixels wide.
inline constexpr std::size_t MAX_BANDS = 184;
// The plot holds at most 1100 / 2 = 550 time bins.
inline constexpr double BIN_PIXELS = 2;
// A band's busy share is rounded to tenths and drawn as that fill opacity.
inline constexpr int SHADES = 10;

inline constexpr const char* SEND_COLOUR = "#2f6fd0";
inline constexpr const char* RECEIVE_COLOUR = "#e8862a";
inline constexpr const char* SWITCH_COLOUR = "#202020";

/// Every tile's work, by tile.
std::map<std::uint16_t, std::vector<WorkSlice>> work_by_tile(const PhaseFile& file,
                                                             const Phase& phase) {
  std::map<std::uint16_t, std::vector<WorkSlice>> tiles;
  // std::map keeps tiles in ascending order, so rows run down by tile number; each tile's slices
  // keep work_slices' order.
  for (const WorkSlice& slice : work_slices(file, phase)) tiles[slice.tile].push_back(slice);
  return tiles;
}

std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string text = buffer;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

/// A tick step of 1, 2 or 5 times a power of ten giving about eight ticks over `span`.
std::uint64_t tick_step(std::uint64_t span) {
  // Returns the smallest of 1, 2 or 5 times a power of ten that leaves at most ten steps. For span
  // 3700, 100 gives 37 and 200 gives 18, so the answer is 500, with ticks 0..3500. A span of 0
  // gives 1.
  std::uint64_t step = 1;
  while (true) {
    for (const std::uint64_t factor : {1u, 2u, 5u})
      if (span / (step * factor) <= 10) return step * factor;
    step *= 10;
  }
}

// Elements go into out_ in call order, and later ones paint over earlier ones.
class Svg {
 public:
  // Width and height double as the viewBox, so one unit is one pixel.
  Svg(double width, double height) {
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
            number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
            "\" font-family=\"sans-serif\" font-size=\"11\">\n"
            "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  }
  void rect(double x, double y, double w, double h, const char* fill, std::string title = {},
            double opacity = 1) {
    out_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) +
            "\" height=\"" + number(h) + "\" fill=\"" + fill + "\"";
    // fill-opacity is written only below 1, as in band shading.
    if (opacity < 1) out_ += " fill-opacity=\"" + number(opacity) + "\"";
    // A non-empty title becomes a child <title> element, which viewers show on hover.
    if (title.empty()) {
      out_ += "/>\n";
    } else {
      out_ += "><title>" + title + "</title></rect>\n";
    }
  }
  void line(double x1, double y1, double x2, double y2, const char* stroke) {
    out_ += "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) +
            "\" y2=\"" + number(y2) + "\" stroke=\"" + stroke + "\"/>\n";
  }
  void text(double x, double y, const std::string& content, const char* anchor = "start",
            const char* extra = "") {
    out_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor + "\"" +
            extra + ">" + content + "</text>\n";
  }
  // Returns a copy with the closing tag and leaves out_ untouched.
  std::string finish() { return out_ + "</svg>\n"; }

 private:
  std::string out_;
};

// horizon must not be zero, because x and width divide by it; format_phase_timeline passes at
// least 1.
struct Frame {
  double plot_height;
  std::uint32_t horizon;
  [[nodiscard]] double x(std::uint32_t cycles) const {
    // For example, with horizon 2000, cycle 500 maps to 110 + 1100 * 0.25 = 385.
    return LEFT + PLOT_WIDTH * static_cast<double>(cycles) / horizon;
  }
  [[nodiscard]] double width(std::uint32_t start, std::uint32_t end) const {
    // Short work stays visible however long the phase is.
    return std::max(0.6, PLOT_WIDTH * static_cast<double>(end - start) / horizon);
  }
};

void draw_axes(Svg& svg, const Frame& frame, const std::string& title, const std::string& note) {
  // The title sits at y 22 and the legend at 33 to 43, both above the plot, which starts at TOP.
  svg.text(LEFT, 22, title, "start", " font-size=\"14\" font-weight=\"bold\"");
  // Legend.
  double x = LEFT;
  for (const auto& [colour, label] :
       {std::pair{SEND_COLOUR, "send"}, std::pair{RECEIVE_COLOUR, "receive"},
        std::pair{SWITCH_COLOUR, "base switch"}}) {
    svg.rect(x, 33, 12, 10, colour);
    svg.text(x + 16, 42, label);
    // Legend entries are 100 px apart, so the note starts 20 px after the third slot.
    x += 100;
  }
  if (!note.empty()) svg.text(x + 20, 42, note, "start", " fill=\"#555\"");
  const double bottom = TOP + frame.plot_height;
  const std::uint64_t step = tick_step(frame.horizon);
  // cycles is 64-bit, so adding step cannot wrap before it passes a 32-bit horizon. The last tick
  // can fall short of the right edge.
  for (std::uint64_t cycles = 0; cycles <= frame.horizon; cycles += step) {
    const double tx = frame.x(static_cast<std::uint32_t>(cycles));
    svg.line(tx, TOP, tx, bottom, "#e4e4e4");
    svg.line(tx, bottom, tx, bottom + 4, "#000");
    svg.text(tx, bottom + 16, std::to_string(cycles), "middle");
  }
  svg.line(LEFT, bottom, LEFT + PLOT_WIDTH, bottom, "#000");
  svg.line(LEFT, TOP, LEFT, bottom, "#000");
  svg.text(LEFT + PLOT_WIDTH / 2, bottom + 36, "cycles", "middle");
  // The label is rotated about its own anchor, so it reads upwards beside the tile axis.
  svg.text(16, TOP + frame.plot_height / 2, "tiles", "middle",
           (" transform=\"rotate(-90 16 " + number(TOP + frame.plot_height / 2) + ")\"").c_str());
}

std::string title_of(const PhaseFile& file, const Phase& phase, std::size_t tiles) {
  // A zero lower bound gives ratio 1 rather than a division by zero; for example, 1500 event
  // cycles over 1200 gives 1.25.
  const double ratio = phase.lower_bound_cycles > 0
                           ? static_cast<double>(phase.event_cycles()) / phase.lower_bound_cycles
                           : 1.0;
  return "Exchange phase on " + file.topology + ": " + std::to_string(file.steps.size()) +
         " steps, " + std::to_string(tiles) + " tiles at work, event horizon " +
         std::to_string(phase.event_cycles()) + " cycles, " + ratio_text(ratio) +
         " times the lower bound";
}

// The return after the switch covers values outside the three enumerators.
const char* colour_of(Work work) {
  switch (work) {
    case Work::Send:
      return SEND_COLOUR;
    case Work::Receive:
      return RECEIVE_COLOUR;
    case Work::BaseSwitch:
      return SWITCH_COLOUR;
  }
  return SWITCH_COLOUR;
}

/// One row per tile at work: sends in the upper half, receives in the lower, switches across.
std::string draw_rows(const PhaseFile& file, const Phase& phase,
                      const std::map<std::uint16_t, std::vector<WorkSlice>>& tiles,
                      std::uint32_t horizon) {
  // 50 tiles give 18, clamped to 14, for a 700 px plot; 400 tiles give 2.25, clamped to 4, for a
  // 1600 px plot.
  const double row = std::clamp(PLOT_HEIGHT_TARGET / static_cast<double>(tiles.size()),
                                MIN_ROW_HEIGHT, MAX_ROW_HEIGHT);
  const Frame frame{row * static_cast<double>(tiles.size()), horizon};
  Svg svg(LEFT + PLOT_WIDTH + RIGHT, TOP + frame.plot_height + BOTTOM);
  draw_axes(svg, frame, title_of(file, phase, tiles.size()), "one row per tile at work");
  // Labels every ceil(11 / row) rows: each row at 14 px, every third row at 4 px.
  const auto label_every = static_cast<std::size_t>(std::ceil(LABEL_SPACING / row));
  std::size_t index = 0;
  for (const auto& [tile, work] : tiles) {
    // index counts rows, not tile numbers, so gaps in tile numbers leave no empty rows.
    const double y = TOP + row * static_cast<double>(index);
    // Every other row shaded, so that a row's work can be followed across the picture.
    if (index % 2 == 1) svg.rect(LEFT, y, PLOT_WIDTH, row, "#f3f3f3");
    if (index % label_every == 0)
      svg.text(LEFT - 6, y + row / 2 + 4, "tile " + std::to_string(tile), "end",
               " font-size=\"9\"");
    for (const WorkSlice& slice : work) {
      // Sends fill the top half of the row, receives the bottom half, and base switches the whole
      // row.
      const double top = slice.work == Work::Receive ? y + row / 2 : y;
      const double height = slice.work == Work::BaseSwitch ? row : row / 2;
      svg.rect(frame.x(slice.start), top, frame.width(slice.start, slice.end), height,
               colour_of(slice.work),
               "step " + std::to_string(slice.step) + " " + work_name(slice.work) + " on tile " +
                   std::to_string(tile) + ", cycles " + std::to_string(slice.start) + ".." +
                   std::to_string(slice.end));
    }
    ++index;
  }
  return svg.finish();
}

/// Bands of neighbouring tiles over time bins, shaded by the share of tile-cycles at work.
std::string draw_bands(const Topology& topology, const PhaseFile& file, const Phase& phase,
                       const std::map<std::uint16_t, std::vector<WorkSlice>>& tiles,
                       std::uint32_t horizon) {
  // The highest tile at work plus one is counted too, so every band index fits. rbegin is valid
  // because the caller passes a non-empty map.
  const std::size_t tile_count =
      std::max<std::size_t>(topology.tile_count(), std::size_t{tiles.rbegin()->first} + 1);
  // Ceiling divisions: 1000 tiles give bands of 6 tiles and 167 bands; 1472 tiles give 8 and 184.
  const std::size_t band_size = (tile_count + MAX_BANDS - 1) / MAX_BANDS;
  const std::size_t bands = (tile_count + band_size - 1) / band_size;
  // Bins no shorter than a cycle: finer ones only add rectangles.
  const auto bins =
      std::min(static_cast<std::size_t>(PLOT_WIDTH / BIN_PIXELS), std::size_t{horizon});
  const double bin_pixels = PLOT_WIDTH / static_cast<double>(bins);
  const double bin_cycles = static_cast<double>(horizon) / static_cast<double>(bins);

  // busy[work][band * bins + bin]: tile-cycles at work.
  std::vector<std::vector<double>> busy(2, std::vector<double>(bands * bins, 0));
  std::vector<std::vector<bool>> switched(bands, std::vector<bool>(bins, false));
  for (const auto& [tile, work] : tiles) {
    const std::size_t band = tile / band_size;
    for (const WorkSlice& slice : work) {
      // The clamp keeps a slice starting at the horizon inside the last bin.
      const auto first = std::min(
          bins - 1, static_cast<std::size_t>(static_cast<double>(slice.start) / bin_cycles));
      if (slice.work == Work::BaseSwitch) {
        // A base switch only marks the bin holding its end cycle.
        switched[band][std::min(bins - 1, static_cast<std::size_t>(slice.end / bin_cycles))] = true;
        continue;
      }
      auto& cells = busy[slice.work == Work::Send ? 0 : 1];
      // Adds the slice's overlap with each bin in turn. With 4-cycle bins, a slice over cycles
      // 6..13 adds 2 to bin 1, 4 to bin 2 and 1 to bin 3, then stops at bin 4, where high is below
      // low.
      for (std::size_t bin = first; bin < bins; ++bin) {
        const double low =
            std::max(static_cast<double>(bin) * bin_cycles, static_cast<double>(slice.start));
        const double high =
            std::min(static_cast<double>(bin + 1) * bin_cycles, static_cast<double>(slice.end));
        if (high <= low) break;
        cells[band * bins + bin] += high - low;
      }
    }
  }

  const double row =
      std::clamp(PLOT_HEIGHT_TARGET / static_cast<double>(bands), MIN_ROW_HEIGHT, MAX_ROW_HEIGHT);
  const Frame frame{row * static_cast<double>(bands), horizon};
  Svg svg(LEFT + PLOT_WIDTH + RIGHT, TOP + frame.plot_height + BOTTOM);
  draw_axes(svg, frame, title_of(file, phase, tiles.size()),
            "bands of " + std::to_string(band_size) +
                " tiles; shade: share of the band's tile-cycles at work");
  const auto label_every = static_cast<std::size_t>(std::ceil(LABEL_SPACING / row));
  // The tile-cycles a band of band_size tiles holds in one bin, used as the full-share mark for
  // every band.
  const double capacity = static_cast<double>(band_size) * bin_cycles;
  for (std::size_t band = 0; band < bands; ++band) {
    const double y = TOP + row * static_cast<double>(band);
    if (band % 2 == 1) svg.rect(LEFT, y, PLOT_WIDTH, row, "#f3f3f3");
    if (band % label_every == 0)
      svg.text(LEFT - 6, y + row / 2 + 4, "tiles " + std::to_string(band * band_size) + "+", "end",
               " font-size=\"9\"");
    for (std::size_t kind = 0; kind < 2; ++kind) {
      // Neighbouring bins of one shade become one rectangle.
      const auto shade = [&](std::size_t bin) {
        // The share is capped at 1, and any non-zero share gets at least level 1. Share 0.04
        // rounds to 0 but draws at level 1; share 0.46 gives level 5 and opacity 0.5.
        const double share = std::min(1.0, busy[kind][band * bins + bin] / capacity);
        return share <= 0 ? 0 : std::max(1, static_cast<int>(std::lround(share * SHADES)));
      };
      // Runs of equal level become one rectangle, which cuts the element count.
      for (std::size_t bin = 0; bin < bins;) {
        const int level = shade(bin);
        std::size_t end = bin + 1;
        while (end < bins && shade(end) == level) ++end;
        if (level > 0)
          svg.rect(
              LEFT + bin_pixels * static_cast<double>(bin), y + row / 2 * static_cast<double>(kind),
              bin_pixels * static_cast<double>(end - bin), row / 2,
              kind == 0 ? SEND_COLOUR : RECEIVE_COLOUR, {}, static_cast<double>(level) / SHADES);
        bin = end;
      }
    }
    // Switch marks are drawn after the shading, so the 1 px dark lines stay on top.
    for (std::size_t bin = 0; bin < bins; ++bin)
      if (switched[band][bin])
        svg.rect(LEFT + bin_pixels * static_cast<double>(bin), y, 1, row, SWITCH_COLOUR);
  }
  return svg.finish();
}

}  // namespace

std::string format_phase_timeline(const Topology& topology, const PhaseFile& file,
                                  const Phase& phase) {
  const auto tiles = work_by_tile(file, phase);
  // A horizon of at least 1 keeps Frame's divisions and tick_step working for an empty phase.
  const std::uint32_t horizon = std::max<std::uint32_t>(phase.event_cycles(), 1);
  if (tiles.empty()) {
    // An empty phase gets a 20 px plot strip with the axes only.
    Svg svg(LEFT + PLOT_WIDTH + RIGHT, TOP + BOTTOM + 20);
    draw_axes(svg, Frame{20, horizon}, title_of(file, phase, 0), "no tile at work");
    return svg.finish();
  }
  // Up to MAX_TIMELINE_ROWS tiles get one row each; more go to bands.
  if (tiles.size() <= MAX_TIMELINE_ROWS) return draw_rows(file, phase, tiles, horizon);
  return draw_bands(topology, file, phase, tiles, horizon);
}

}  // namespace vessik_exchange::tool
