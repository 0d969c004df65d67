/*
 * Draws heat maps as SVG text. render_heat_map first finds the range of the finite values and the
 * place of each panel, then appends the cells, labels, best mark and legend to one string. Each
 * finite value becomes a brightness from 0 to 1, which scale_colour turns into an sRGB colour
 * through OKLab. The legend is painted by the same scale_colour, so it matches the cells.
 */
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvafit {

namespace {

constexpr double pi = 3.14159265358979323846;

// The sRGB transfer curve: a straight line near black, a power curve above it. It takes 0 to 1
// onto 0 to 1.
double encode_srgb(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// OKLab to linear sRGB; false when the colour lies outside the sRGB gamut.
bool oklab_to_linear(double l, double a, double b, double out[3]) {
  // OKLab works on cube roots of cone responses, so these three sums are cubed before the second
  // matrix gives red, green and blue.
  const double l_ = l + 0.3963377774 * a + 0.2158037573 * b;
  const double m_ = l - 0.1055613458 * a - 0.0638541728 * b;
  const double s_ = l - 0.0894841775 * a - 1.2914855480 * b;
  const double l3 = l_ * l_ * l_, m3 = m_ * m_ * m_, s3 = s_ * s_ * s_;
  out[0] = 4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3;
  out[1] = -1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3;
  out[2] = -0.0041960863 * l3 - 0.7034186147 * m3 + 1.7076147010 * s3;
  // The tolerance keeps rounding from rejecting colours on the gamut's edge. All of out is written
  // even when the answer is false.
  for (int i = 0; i < 3; ++i)
    if (out[i] < -1e-9 || out[i] > 1 + 1e-9) return false;
  return true;
}

// Makes text fit for element content and double-quoted attributes. Bytes from 0x80 up pass
// unchanged, so UTF-8 survives; tabs and newlines are dropped.
std::string escape(const std::string& text) {
  std::string s;
  for (char c : text) {
    switch (c) {
      case '&':
        s += "&amp;";
        break;
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '"':
        s += "&quot;";
        break;
      default:
        // Control characters have no place in XML 1.0.
        if (static_cast<unsigned char>(c) >= 0x20) s += c;
    }
  }
  return s;
}

std::string hex(rgb c) {
  // Room for '#', six digits and the terminating null.
  char text[8];
  std::snprintf(text, sizeof(text), "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// Six significant digits without trailing zeros: 58.0 gives "58", and 1234567 gives "1.23457e+06".
std::string num(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", v);
  return text;
}

// Sizes in SVG user units. The cells have one fixed size, so the drawing grows with the number of
// rows and columns.
struct layout {
  static constexpr double cell_w = 58, cell_h = 26;
  static constexpr double panel_left = 64;  // row labels and the y axis title
  static constexpr double panel_top = 56;   // document title and panel title
  static constexpr double panel_gap = 40;
  static constexpr double legend_w = 22;
  static constexpr double legend_gap = 34;
  static constexpr double bottom = 56;  // column labels and the x axis title
};

}  // namespace

rgb scale_colour(double t) {
  // NaN is replaced first because std::clamp would hand it back unchanged.
  t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0);
  // At t = 0.5 the lightness is 0.625 and the hue 202.5 degrees.
  const double lightness = 0.30 + 0.65 * t;
  const double hue = (300 - 195 * t) * pi / 180;
  // The most saturated colour of this lightness and hue that sRGB can show, at most 0.15.
  double lo = 0, hi = 0.15, linear[3];
  if (oklab_to_linear(lightness, hi * std::cos(hue), hi * std::sin(hue), linear)) {
    lo = hi;
  } else {
    // Bisection on the chroma: lo stays inside the gamut, starting from grey at 0, and hi outside.
    // Thirty halvings narrow 0.15 to about 1.4e-10.
    for (int i = 0; i < 30; ++i) {
      const double mid = (lo + hi) / 2;
      (oklab_to_linear(lightness, mid * std::cos(hue), mid * std::sin(hue), linear) ? lo : hi) =
          mid;
    }
  }
  // Computed again at lo, since the last probe may have left an out-of-gamut colour in linear.
  oklab_to_linear(lightness, lo * std::cos(hue), lo * std::sin(hue), linear);
  unsigned char channel[3];
  for (int i = 0; i < 3; ++i) {
    // The clamp removes what the gamut tolerance let through, so the rounded channel stays within
    // 0 to 255.
    const double v = encode_srgb(std::clamp(linear[i], 0.0, 1.0));
    channel[i] = static_cast<unsigned char>(std::lround(v * 255));
  }
  return {channel[0], channel[1], channel[2]};
}

std::string render_heat_map(const heat_map& map) {
  // The scale spans the finite values of every panel, so that panels compare by colour.
  double lo = INFINITY, hi = -INFINITY;
  for (const heat_map_panel& p : map.panels)
    for (double v : p.values)
      if (std::isfinite(v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
  // False when no value is finite, as lo and hi then keep their starting infinities.
  const bool any = lo <= hi;
  const auto brightness = [&](double v) {
    // With a single distinct value the division below would be 0 / 0, so those cells get the
    // bright end.
    if (!any || hi == lo) return 1.0;
    // For a range of 2 to 10, the value 4 gives 0.25, or 0.75 when lower is better.
    const double t = (v - lo) / (hi - lo);
    return map.higher_is_better ? t : 1 - t;
  };

  using L = layout;
  double width = 0, height = 0;
  std::vector<double> panel_x;
  for (const heat_map_panel& p : map.panels) {
    // Holds the left edge of the cells, past the row labels. With two panels of three columns, the
    // first starts at 64, width becomes 64 + 174 + 40 = 278, and the second starts at 342.
    panel_x.push_back(width + L::panel_left);
    width += L::panel_left + static_cast<double>(p.column_labels.size()) * L::cell_w + L::panel_gap;
    // Panels stand side by side on a common top, so the tallest one sets the height.
    height = std::max(height, static_cast<double>(p.row_labels.size()) * L::cell_h);
  }
  const double legend_x = width + L::legend_gap;
  // The 120 units leave room for the numbers beside the legend bar.
  const double total_w = legend_x + L::legend_w + 120;
  const double total_h = L::panel_top + height + L::bottom;

  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + num(total_w) +
       "\" height=\"" + num(total_h) + "\" viewBox=\"0 0 " + num(total_w) + " " + num(total_h) +
       "\" font-family=\"sans-serif\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  s += "<text x=\"8\" y=\"20\" font-size=\"15\">" + escape(map.title) + "</text>\n";

  for (size_t k = 0; k < map.panels.size(); ++k) {
    const heat_map_panel& p = map.panels[k];
    const double x0 = panel_x[k], y0 = L::panel_top;
    const size_t columns = p.column_labels.size(), rows = p.row_labels.size();
    s += "<g class=\"panel\">\n";
    s += "<text x=\"" + num(x0) + "\" y=\"" + num(y0 - 10) + "\" font-size=\"13\">" +
         escape(p.title) + "</text>\n";
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < columns; ++c) {
        // values and texts must both hold rows * columns entries; their sizes are not checked
        // here.
        const size_t i = r * columns + c;
        const double v = p.values[i];
        const double x = x0 + static_cast<double>(c) * L::cell_w;
        const double y = y0 + static_cast<double>(r) * L::cell_h;
        const bool finite = std::isfinite(v);
        const double t = brightness(v);
        // Grey marks a value that is not finite; its t is meaningless and is not used for the ink
        // either.
        const rgb fill = finite ? scale_colour(t) : rgb{160, 160, 160};
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(L::cell_w) +
             "\" height=\"" + num(L::cell_h) + "\" fill=\"" + hex(fill) + "\"/>\n";
        // Dark text on the bright half of the scale, light text on the dark half.
        const char* ink = !finite || t > 0.55 ? "#000000" : "#ffffff";
        // An SVG y is the text's baseline, so 4 more units centre the line by eye.
        s += "<text x=\"" + num(x + L::cell_w / 2) + "\" y=\"" + num(y + L::cell_h / 2 + 4) +
             "\" font-size=\"11\" text-anchor=\"middle\" fill=\"" + ink + "\">" +
             escape(p.texts[i]) + "</text>\n";
      }
    }
    for (size_t c = 0; c < columns; ++c)
      s += "<text x=\"" + num(x0 + (static_cast<double>(c) + 0.5) * L::cell_w) + "\" y=\"" +
           num(y0 + static_cast<double>(rows) * L::cell_h + 16) +
           "\" font-size=\"11\" text-anchor=\"middle\">" + escape(p.column_labels[c]) + "</text>\n";
    for (size_t r = 0; r < rows; ++r)
      s += "<text x=\"" + num(x0 - 6) + "\" y=\"" +
           num(y0 + (static_cast<double>(r) + 0.5) * L::cell_h + 4) +
           "\" font-size=\"11\" text-anchor=\"end\">" + escape(p.row_labels[r]) + "</text>\n";
    const double grid_w = static_cast<double>(columns) * L::cell_w;
    const double grid_h = static_cast<double>(rows) * L::cell_h;
    s += "<text x=\"" + num(x0 + grid_w / 2) + "\" y=\"" + num(y0 + grid_h + 36) +
         "\" font-size=\"12\" text-anchor=\"middle\">" + escape(map.x_label) + "</text>\n";
    // Rotating about the text's own anchor turns it in place, to read upwards.
    s += "<text x=\"" + num(x0 - 44) + "\" y=\"" + num(y0 + grid_h / 2) +
         "\" font-size=\"12\" text-anchor=\"middle\" transform=\"rotate(-90 " + num(x0 - 44) + " " +
         num(y0 + grid_h / 2) + ")\">" + escape(map.y_label) + "</text>\n";
    // The default of -1 matches no panel, so nothing is marked. Coming after the cells, the frame
    // is painted over them.
    if (static_cast<int>(k) == map.best_panel && map.best_row >= 0 && map.best_column >= 0) {
      const double x = x0 + map.best_column * L::cell_w, y = y0 + map.best_row * L::cell_h;
      // The stroke is centred on the outline, so an inset of half its width of 3 keeps the frame
      // within the cell.
      s += "<rect id=\"best\" x=\"" + num(x + 1.5) + "\" y=\"" + num(y + 1.5) + "\" width=\"" +
           num(L::cell_w - 3) + "\" height=\"" + num(L::cell_h - 3) +
           "\" fill=\"none\" stroke=\"#ff0000\" stroke-width=\"3\"><title>best</title></rect>\n";
    }
    s += "</g>\n";
  }

  // The legend: the scale from its bright (best) end at the top to its dark end at the bottom.
  const int stripes = 64;
  // At least 104 units high, so that the bar stays readable beside a map of few rows.
  const double bar_h = std::max(height, 8.0 * L::cell_h / 2);
  s += "<g id=\"legend\">\n";
  for (int i = 0; i < stripes; ++i) {
    // Samples the middle of each stripe, from about 0.992 at the top to 0.008 at the bottom.
    const double t = 1 - (i + 0.5) / stripes;
    // Each stripe is 0.5 taller than its share, so the next one overlaps it and no seam shows.
    s += "<rect x=\"" + num(legend_x) + "\" y=\"" + num(L::panel_top + bar_h * i / stripes) +
         "\" width=\"" + num(L::legend_w) + "\" height=\"" + num(bar_h / stripes + 0.5) +
         "\" fill=\"" + hex(scale_colour(t)) + "\"/>\n";
  }
  // When lower is better, the smallest value stands at the bright top, as brightness turns the
  // scale round.
  const double best_value = map.higher_is_better ? hi : lo;
  const double worst_value = map.higher_is_better ? lo : hi;
  s += "<text x=\"" + num(legend_x + L::legend_w + 4) + "\" y=\"" + num(L::panel_top + 10) +
       "\" font-size=\"11\">" + (any ? num(best_value) : "") + "</text>\n";
  s += "<text x=\"" + num(legend_x + L::legend_w + 4) + "\" y=\"" + num(L::panel_top + bar_h) +
       "\" font-size=\"11\">" + (any ? num(worst_value) : "") + "</text>\n";
  s += "<text x=\"" + num(legend_x) + "\" y=\"" + num(L::panel_top - 10) + "\" font-size=\"11\">" +
       escape(map.value_label) + "</text>\n";
  s += "</g>\n</svg>\n";
  return s;
}

}  // namespace corvafit
