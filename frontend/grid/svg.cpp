/*
 * Draws a heat map as SVG text, by itself or for use inside a page. render_inline_heat_map pools
 * the values of the panels, so that one brightness scale and one legend serve them together, then
 * fixes the sizes with lay_out before draw_panel and draw_legend append their elements. Cell
 * colours come from heat_map_brightness followed by scale_colour. tick_texts repeats the range and
 * floor of heat_map_brightness to label the legend, so a change to the scale has to be made in
 * both. Elements drawn later cover earlier ones, which sets the order of drawing.
 */
#include "grid/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace corvafit {

namespace {

constexpr double pi = 3.14159265358979323846;

// The standard sRGB transfer curve for a channel from 0 to 1: a straight line near black, a power
// above it. A linear 0.5 gives about 0.735, which is 188 of 255.
double encode_srgb(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// OKLab to linear sRGB; false when the colour lies outside the sRGB gamut.
bool oklab_to_linear(double l, double a, double b, double out[3]) {
  const double l_cone = l + 0.3963377774 * a + 0.2158037573 * b;
  const double m_cone = l - 0.1055613458 * a - 0.0638541728 * b;
  const double s_cone = l - 0.0894841775 * a - 1.2914855480 * b;
  const double l3 = l_cone * l_cone * l_cone, m3 = m_cone * m_cone * m_cone,
               s3 = s_cone * s_cone * s_cone;
  out[0] = 4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3;
  out[1] = -1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3;
  out[2] = -0.0041960863 * l3 - 0.7034186147 * m3 + 1.7076147010 * s3;
  for (int i = 0; i < 3; ++i)
    if (out[i] < -1e-9 || out[i] > 1 + 1e-9) return false;
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Running while at <= size yields an empty last line after a closing line feed, and one empty
  // line for empty text. min turns npos into the end of the text.
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Escapes text for XML. Line feeds and tabs are dropped with the other control characters, so text
// of several lines has to go through escape_keeping_lines.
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

// A tooltip's text, whose lines stay lines.
std::string escape_keeping_lines(const std::string& text) {
  std::string s;
  for (const std::string_view line : split_lines(text)) {
    // The entity is added after escaping, which would turn its ampersand into text. Nothing is
    // added while s is empty, so empty lines at the start leave no break.
    if (!s.empty()) s += "&#10;";
    s += escape(std::string(line));
  }
  return s;
}

std::string hex(rgb c) {
  char text[8];
  std::snprintf(text, sizeof(text), "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

std::string num(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", v);
  return text;
}

// Sizes in SVG units, which equal pixels because the root's width and height match its viewBox.
// lay_out reserves room with these values and the drawing functions place by them; the offsets
// below a grid, up to 34, must fit within bottom.
struct layout {
  static constexpr double cell_w = 58, cell_h = 26;
  static constexpr double margin = 8;
  static constexpr double title_h = 34;  // document title
  static constexpr double panel_title_h = 24;
  static constexpr double axis_title_w = 24;  // the rotated y axis title
  static constexpr double panel_gap = 36;
  static constexpr double bottom = 48;  // column labels and the x axis title
  static constexpr double legend_w = 22;
  static constexpr double legend_gap = 30;
  static constexpr double max_row_width = 1100;  // panels wrap into rows beyond it
};

// Width of a text in sans-serif at a font size, on the wide side, so that what is laid out by
// it stays inside the canvas.
double text_width(const std::string& text, double size) {
  return 0.62 * size * static_cast<double>(text.size());
}

}  // namespace

// Lightness and hue move together: 0 is dark at hue 300, 0.5 has lightness 0.625 and hue 202.5, 1
// is light at hue 105. NaN counts as 0.
rgb scale_colour(double t) {
  t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0);
  const double lightness = 0.30 + 0.65 * t;
  const double hue = (300 - 195 * t) * pi / 180;
  // The most saturated colour of this lightness and hue that sRGB can show, at most 0.15.
  double lo = 0, hi = 0.15, linear[3];
  if (oklab_to_linear(lightness, hi * std::cos(hue), hi * std::sin(hue), linear)) {
    lo = hi;
  } else {
    // Bisection on the chroma: lo starts at 0, a grey that sRGB can show, and stays inside the
    // gamut while hi stays outside. Thirty halvings bring the interval of 0.15 down to about
    // 1.4e-10.
    for (int i = 0; i < 30; ++i) {
      const double mid = (lo + hi) / 2;
      (oklab_to_linear(lightness, mid * std::cos(hue), mid * std::sin(hue), linear) ? lo : hi) =
          mid;
    }
  }
  // linear still holds the last value tried, which may lie outside the gamut, so the colour is
  // computed again from lo.
  oklab_to_linear(lightness, lo * std::cos(hue), lo * std::sin(hue), linear);
  unsigned char channel[3];
  for (int i = 0; i < 3; ++i) {
    const double v = encode_srgb(std::clamp(linear[i], 0.0, 1.0));
    channel[i] = static_cast<unsigned char>(std::lround(v * 255));
  }
  return {channel[0], channel[1], channel[2]};
}

// Rates each value by its distance from the ideal, on a log scale over the values given. With
// ideal 100, the values 84, 96 and 99 have losses 16, 4 and 1; 99 gets 1, 84 gets 0, and 96 gets
// log(16/4) / log(16/1) = 0.5. The result has one entry per value, NaN where the value is not
// finite.
std::vector<double> heat_map_brightness(const heat_map& map, const std::vector<double>& values) {
  std::vector<double> loss;
  double worst = -INFINITY, best = INFINITY, nearest_positive = INFINITY;
  for (double v : values) {
    const double l = std::fabs(map.ideal - v);
    loss.push_back(l);
    // The loss is stored before this test so that indices stay aligned; NaN and infinities then
    // keep out of the range.
    if (!std::isfinite(l)) continue;
    worst = std::max(worst, l);
    best = std::min(best, l);
    if (l > 0) nearest_positive = std::min(nearest_positive, l);
  }
  std::vector<double> t(values.size(), NAN);
  if (!(worst >= best)) return t;
  // A loss of 0 has no logarithm, so half the smallest positive loss stands in for it. Losses 0, 2
  // and 8 give a floor of 1 and brightness 1, 2/3 and 0.
  const double floor = best > 0 ? best : std::isfinite(nearest_positive) ? nearest_positive / 2 : 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(loss[i])) continue;
    // Here log(worst / floor) would be 0 or undefined. Equal losses get 1, zeros included. A floor
    // of 0 with a positive worst arises when halving a tiny loss underflows; then exact hits get 1
    // and the others 0.
    if (!(worst > floor) || floor <= 0) {
      t[i] = floor <= 0 && worst > 0 ? (loss[i] == 0 ? 1.0 : 0.0) : 1.0;
      continue;
    }
    t[i] =
        std::clamp(std::log(worst / std::max(loss[i], floor)) / std::log(worst / floor), 0.0, 1.0);
  }
  return t;
}

std::string short_figure(double v) {
  if (std::isnan(v)) return "nan";
  char text[32];
  std::snprintf(text, sizeof(text), "%.4g", v);
  return text;
}

namespace {

constexpr int legend_ticks = 5;

// Where everything goes: the panels in rows, the legend beside them.
struct map_layout {
  bool y_title = false;
  double panel_left = 0;  // from a panel's left edge to its grid
  double panel_w = 0;
  double panel_h = 0;
  size_t per_row = 1;
  double legend_x = 0;
  double bar_h = 0;
  std::vector<std::string> tick_text;  // from the bright end down; empty: not written
  double total_w = 0;
  double total_h = 0;
};

// Values at evenly spaced brightness: the scale's log steps read back as figures. Widens
// tick_w to hold them.
std::vector<std::string> tick_texts(const heat_map& map, const std::vector<double>& all,
                                    double& tick_w) {
  using L = layout;
  std::vector<std::string> tick_text;
  double lo_loss = INFINITY, hi_loss = -INFINITY;
  for (double v : all)
    if (std::isfinite(v)) {
      lo_loss = std::min(lo_loss, std::fabs(map.ideal - v));
      hi_loss = std::max(hi_loss, std::fabs(map.ideal - v));
    }
  // False when no value is finite; the ticks are then empty texts, still legend_ticks of them,
  // since draw_legend reads that many.
  const bool any = lo_loss <= hi_loss;
  double floor_loss = lo_loss;
  // The same floor as in heat_map_brightness, so that ticks and colours agree.
  if (any && lo_loss <= 0) {
    double nearest = INFINITY;
    for (double v : all) {
      const double l = std::fabs(map.ideal - v);
      if (std::isfinite(l) && l > 0) nearest = std::min(nearest, l);
    }
    floor_loss = std::isfinite(nearest) ? nearest / 2 : 0;
  }
  for (int k = 0; k < legend_ticks; ++k) {
    const double t = 1 - static_cast<double>(k) / (legend_ticks - 1);
    std::string text;
    if (any) {
      double l = hi_loss;
      // The inverse of the brightness formula. Losses from 1 to 16 give, from the top tick down,
      // 1, 2, 4, 8 and 16.
      if (floor_loss > 0 && hi_loss > floor_loss) l = hi_loss * std::pow(floor_loss / hi_loss, t);
      if (k == 0) l = lo_loss;
      // The loss has no sign, so the metric's direction decides the side: with ideal 100 and
      // higher better, a loss of 4 reads 96.
      const double v = map.higher_is_better ? map.ideal - l : map.ideal + l;
      text = short_figure(v);
      if (k > 0 && !tick_text.empty() && text == tick_text.back()) text.clear();
    }
    tick_text.push_back(text);
    tick_w = std::max(tick_w, L::legend_w + 4 + text_width(text, 11));
  }
  return tick_text;
}

map_layout lay_out(const heat_map& map, const std::vector<double>& all) {
  using L = layout;
  map_layout g;
  // Panel sizes: the row labels' width decides the left part of each.
  double label_w = 0;
  for (const heat_map_panel& p : map.panels)
    for (const std::string& r : p.row_labels) label_w = std::max(label_w, text_width(r, 11));
  g.y_title = !map.y_label.empty();
  g.panel_left = (g.y_title ? L::axis_title_w : 0) + label_w + 10;
  double grid_w = 0, grid_h = 0;
  for (const heat_map_panel& p : map.panels) {
    grid_w = std::max(grid_w, static_cast<double>(p.column_labels.size()) * L::cell_w);
    grid_h = std::max(grid_h, static_cast<double>(p.row_labels.size()) * L::cell_h);
  }
  g.panel_w = g.panel_left + grid_w;
  for (const heat_map_panel& p : map.panels)
    g.panel_w = std::max(g.panel_w, text_width(p.title, 13));
  g.panel_w = std::max(g.panel_w, g.panel_left + text_width(map.x_label, 12));
  g.panel_h = L::panel_title_h + grid_h + L::bottom;
  const size_t n = map.panels.size();
  // A panel_w of 400 gives 1100 / 436, so 2 per row. The lower limit of 1 serves very wide panels
  // and the divisions by per_row; the upper limit n keeps the canvas from reserving empty places.
  g.per_row = std::clamp<size_t>(static_cast<size_t>(L::max_row_width / (g.panel_w + L::panel_gap)),
                                 1, std::max<size_t>(n, 1));
  const size_t rows_of_panels = n == 0 ? 0 : (n + g.per_row - 1) / g.per_row;

  const double panels_w =
      static_cast<double>(g.per_row) * (g.panel_w + L::panel_gap) - L::panel_gap;
  g.legend_x = L::margin + panels_w + L::legend_gap;
  g.bar_h = std::max(grid_h, 5 * L::cell_h);
  double tick_w = text_width(map.value_label, 11);
  g.tick_text = tick_texts(map, all, tick_w);
  const double content_w = g.legend_x + tick_w + L::margin;
  g.total_w = std::max(content_w, 2 * L::margin + text_width(map.title, 15));
  // The test for 0 rows keeps the unsigned subtraction from wrapping round.
  const double panels_bottom =
      L::title_h + static_cast<double>(rows_of_panels) * g.panel_h +
      static_cast<double>(rows_of_panels > 0 ? rows_of_panels - 1 : 0) * L::panel_gap / 2;
  const double legend_bottom = L::title_h + L::panel_title_h + g.bar_h + 12;
  g.total_h = std::max(panels_bottom, legend_bottom) + L::margin;
  return g;
}

// Panel k, whose cells' brightness starts at bright[0].
void draw_panel(std::string& s, const heat_map& map, size_t k, const map_layout& g,
                const double* bright) {
  using L = layout;
  const heat_map_panel& p = map.panels[k];
  const double px = L::margin + static_cast<double>(k % g.per_row) * (g.panel_w + L::panel_gap);
  const double py =
      L::title_h + static_cast<double>(k / g.per_row) * (g.panel_h + L::panel_gap / 2);
  const double x0 = px + g.panel_left, y0 = py + L::panel_title_h;
  const size_t columns = p.column_labels.size(), rows = p.row_labels.size();
  s += "<g class=\"panel\">\n";
  s += "<text x=\"" + num(px) + "\" y=\"" + num(y0 - 8) + "\" font-size=\"13\">" + escape(p.title) +
       "</text>\n";
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns; ++c) {
      // Row by row, the order shared by values, texts, bright, points and details. values and
      // texts must hold rows * columns entries, since they are read unchecked.
      const size_t i = r * columns + c;
      const double v = p.values[i];
      const double t = bright[i];
      const double x = x0 + static_cast<double>(c) * L::cell_w;
      const double y = y0 + static_cast<double>(r) * L::cell_h;
      const bool finite = std::isfinite(v) && !std::isnan(t);
      const rgb fill = finite ? scale_colour(t) : rgb{160, 160, 160};
      s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(L::cell_w) +
           "\" height=\"" + num(L::cell_h) + "\" fill=\"" + hex(fill) + "\"";
      // Cells get a point index and tooltip when details were filled in, as render_report does;
      // otherwise the rectangle is closed plain.
      if (i < p.details.size() && i < p.points.size())
        s += " data-point=\"" + std::to_string(p.points[i]) + "\"><title>" +
             escape_keeping_lines(p.details[i]) + "</title></rect>\n";
      else
        s += "/>\n";
      // Dark text on the bright half of the scale, light text on the dark half.
      const char* ink = !finite || t > 0.55 ? "#000000" : "#ffffff";
      s += "<text x=\"" + num(x + L::cell_w / 2) + "\" y=\"" + num(y + L::cell_h / 2 + 4) +
           "\" font-size=\"11\" text-anchor=\"middle\" fill=\"" + ink + "\">" + escape(p.texts[i]) +
           "</text>\n";
    }
  }
  const double gw = static_cast<double>(columns) * L::cell_w;
  const double gh = static_cast<double>(rows) * L::cell_h;
  for (size_t c = 0; c < columns; ++c)
    s += "<text x=\"" + num(x0 + (static_cast<double>(c) + 0.5) * L::cell_w) + "\" y=\"" +
         num(y0 + gh + 16) + "\" font-size=\"11\" text-anchor=\"middle\">" +
         escape(p.column_labels[c]) + "</text>\n";
  for (size_t r = 0; r < rows; ++r)
    s += "<text x=\"" + num(x0 - 6) + "\" y=\"" +
         num(y0 + (static_cast<double>(r) + 0.5) * L::cell_h + 4) +
         "\" font-size=\"11\" text-anchor=\"end\">" + escape(p.row_labels[r]) + "</text>\n";
  s += "<text x=\"" + num(x0 + gw / 2) + "\" y=\"" + num(y0 + gh + 34) +
       "\" font-size=\"12\" text-anchor=\"middle\">" + escape(map.x_label) + "</text>\n";
  // Rotated, the axis title needs the grid's height; beside a short grid it stands level.
  if (g.y_title && text_width(map.y_label, 12) <= gh) {
    const double ax = px + 14;
    s += "<text x=\"" + num(ax) + "\" y=\"" + num(y0 + gh / 2) +
         "\" font-size=\"12\" text-anchor=\"middle\" transform=\"rotate(-90 " + num(ax) + " " +
         num(y0 + gh / 2) + ")\">" + escape(map.y_label) + "</text>\n";
  } else if (g.y_title) {
    s += "<text x=\"" + num(px) + "\" y=\"" + num(y0 + gh + 34) + "\" font-size=\"12\">" +
         escape("rows: " + map.y_label) + "</text>\n";
  }
  // Drawn after the cells, which would cover the frame. A negative row or column means no frame.
  if (static_cast<int>(k) == map.best_panel && map.best_row >= 0 && map.best_column >= 0) {
    const double x = x0 + map.best_column * L::cell_w, y = y0 + map.best_row * L::cell_h;
    // A stroke lies half on each side of its line, so an inset of 1.5 keeps the frame within the
    // cell: 1.5 + 55 + 1.5 = 58. Without a fill, the cell inside the frame still gets the pointer.
    s += "<rect id=\"best\" x=\"" + num(x + 1.5) + "\" y=\"" + num(y + 1.5) + "\" width=\"" +
         num(L::cell_w - 3) + "\" height=\"" + num(L::cell_h - 3) +
         "\" fill=\"none\" stroke=\"#ff0000\" stroke-width=\"3\"><title>best</title></rect>\n";
  }
  s += "</g>\n";
}

// The legend: the scale from its bright (best) end at the top to its dark end at the bottom,
// with the values at even steps of it.
void draw_legend(std::string& s, const heat_map& map, const map_layout& g) {
  using L = layout;
  const int stripes = 64;
  const double legend_top = L::title_h + L::panel_title_h;
  s += "<g id=\"legend\">\n";
  for (int i = 0; i < stripes; ++i) {
    // Brightness at the stripe's middle, from 0.992 at the top to 0.008 at the bottom.
    const double t = 1 - (i + 0.5) / stripes;
    s += "<rect x=\"" + num(g.legend_x) + "\" y=\"" + num(legend_top + g.bar_h * i / stripes) +
         "\" width=\"" + num(L::legend_w) + "\" height=\"" + num(g.bar_h / stripes + 0.5) +
         "\" fill=\"" + hex(scale_colour(t)) + "\"/>\n";
  }
  for (int k = 0; k < legend_ticks; ++k) {
    if (g.tick_text[static_cast<size_t>(k)].empty()) continue;
    // Tick k stands where the bar has brightness 1 - k / 4, the value tick_texts used for its
    // figure.
    const double y = legend_top + g.bar_h * k / (legend_ticks - 1);
    s += "<text x=\"" + num(g.legend_x + L::legend_w + 4) + "\" y=\"" + num(y + 4) +
         "\" font-size=\"11\">" + g.tick_text[static_cast<size_t>(k)] + "</text>\n";
  }
  s += "<text x=\"" + num(g.legend_x) + "\" y=\"" + num(legend_top - 8) + "\" font-size=\"11\">" +
       escape(map.value_label) + "</text>\n";
  s += "</g>\n";
}

}  // namespace

std::string render_heat_map(const heat_map& map) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + render_inline_heat_map(map);
}

std::string render_inline_heat_map(const heat_map& map) {
  using L = layout;
  std::vector<double> all;
  for (const heat_map_panel& p : map.panels)
    all.insert(all.end(), p.values.begin(), p.values.end());
  const std::vector<double> bright = heat_map_brightness(map, all);
  const map_layout g = lay_out(map, all);

  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + num(g.total_w) +
       "\" height=\"" + num(g.total_h) + "\" viewBox=\"0 0 " + num(g.total_w) + " " +
       num(g.total_h) + "\" font-family=\"sans-serif\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  s += "<text x=\"" + num(L::margin) + "\" y=\"22\" font-size=\"15\">" + escape(map.title) +
       "</text>\n";
  // at walks through bright in the order in which all was filled, panel after panel, so each panel
  // sees its own cells.
  size_t at = 0;
  for (size_t k = 0; k < map.panels.size(); ++k) {
    draw_panel(s, map, k, g, bright.data() + at);
    at += map.panels[k].values.size();
  }
  draw_legend(s, map, g);
  s += "</svg>\n";
  return s;
}

}  // namespace corvafit
