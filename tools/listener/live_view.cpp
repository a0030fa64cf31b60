#include "live_view.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "telemetry/aggregator_encoding.h"

namespace qz::listen {

namespace {

// A value as the agent's plain lines write it (shortest round-trip decimal, no exponent).
std::string number(double v) {
  char buf[telemetry::aggregator::kMaxPlainValueSize];
  return std::string(buf, telemetry::aggregator::FormatPlainValue(v, buf));
}

// A name shown on a terminal: control bytes and non-ASCII bytes as \xNN.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) out.push_back(static_cast<char>(c));
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// At most `width` characters: a longer text keeps its beginning and its end around a "~".
std::string fit(std::string s, size_t width) {
  if (s.size() <= width || width < 3) return s;
  size_t head = (width - 1) / 2, tail = width - 1 - head;
  return s.substr(0, head) + "~" + s.substr(s.size() - tail);
}

}  // namespace

std::string RenderView(const MetricTable& table, const ViewCounts& counts, int64_t now, const Screen& screen) {
  using Entry = std::pair<const MetricTable::Key, Metric>;
  std::vector<const Entry*> rows;
  rows.reserve(table.Metrics().size());
  for (const auto& e : table.Metrics()) rows.push_back(&e);

  // Room for the rows: the title and the header take two lines; a terminal keeps its last line
  // for the cursor, so that the screen does not scroll.
  const int lines = std::max(screen.rows - 2 - (screen.terminal ? 1 : 0), 1);
  size_t shown = rows.size();
  if (shown > size_t(lines)) shown = size_t(lines - 1);  // the last line counts the rest
  auto byActivity = [now](const Entry* a, const Entry* b) {
    int x = a->second.Activity(now), y = b->second.Activity(now);
    if (x != y) return x > y;
    return a->first < b->first;
  };
  std::partial_sort(rows.begin(), rows.begin() + shown, rows.end(), byActivity);

  size_t hostWidth = 4, nameWidth = 4;
  for (size_t i = 0; i < shown; ++i) {
    hostWidth = std::max(hostWidth, fmt::formatted_size("{}", rows[i]->first.first));
    nameWidth = std::max(nameWidth, printable(rows[i]->first.second).size());
  }
  constexpr size_t kTypeWidth = 4, kValueWidth = 20, kChangeWidth = 16;
  if (screen.columns > 0) {
    size_t fixed = hostWidth + kTypeWidth + kValueWidth + kChangeWidth + 4;
    size_t room = size_t(screen.columns) > fixed + 12 ? size_t(screen.columns) - fixed - 1 : 12;
    nameWidth = std::min(nameWidth, room);
  }

  char when[16];
  std::time_t t = now;
  std::tm local{};
  std::strftime(when, sizeof when, "%H:%M:%S", ::localtime_r(&t, &local));
  std::vector<std::string> out;
  std::string title = fmt::format("qz-listen {}  observations {}  malformed {}  metrics {}", when, counts.observations,
                                  counts.malformed, table.Metrics().size());
  if (counts.dropped) title += fmt::format("  dropped {} (too many metrics)", counts.dropped);
  out.push_back(title);
  out.push_back(fmt::format("{:<{}} {:<{}} {:<{}} {:>{}} {:>{}}", "HOST", hostWidth, "NAME", nameWidth, "TYPE",
                            kTypeWidth, "VALUE", kValueWidth, "CHANGE/s", kChangeWidth));
  for (size_t i = 0; i < shown; ++i) {
    const auto& [key, m] = *rows[i];
    std::string value = number(m.type == 'c' ? m.ShownCount(now) : m.last), change;
    if (m.type == 'd' && m.hasPrev && m.lastTs > m.prevTs) change = number((m.last - m.prev) / (m.lastTs - m.prevTs));
    std::string row =
        fmt::format("{:<{}} {:<{}} {:<{}} {:>{}} {:>{}}", key.first, hostWidth, fit(printable(key.second), nameWidth),
                    nameWidth, printable({&m.type, 1}), kTypeWidth, value, kValueWidth, change, kChangeWidth);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    if (screen.terminal && now - m.arrived >= kDimAfterSeconds) row = "\x1b[2m" + row + "\x1b[0m";
    out.push_back(std::move(row));
  }
  if (shown < rows.size())
    out.push_back(
        fmt::format("... and {} more metrics, less active (narrow the view with --prefix)", rows.size() - shown));

  std::string text = screen.terminal ? "\x1b[H\x1b[2J" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (screen.columns > 0 && out[i].find('\x1b') == std::string::npos && out[i].size() > size_t(screen.columns))
      out[i].resize(size_t(screen.columns));
    text += out[i];
    if (i + 1 < out.size() || !screen.terminal) text += '\n';
  }
  if (!screen.terminal) text += '\n';
  return text;
}

Screen CurrentScreen() {
  Screen s;
  winsize ws{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    s.terminal = true;
    if (ws.ws_row > 0) s.rows = ws.ws_row;
    if (ws.ws_col > 0) s.columns = ws.ws_col;
  } else {
    s.terminal = ::isatty(STDOUT_FILENO);
  }
  return s;
}

}  // namespace qz::listen
