#pragma once
// The live view for people: the metrics qz-listen holds as one screen, the most active first.
#include <cstdint>
#include <string>

#include "metric_table.h"

namespace qz::listen {

struct ViewCounts {
  uint64_t observations = 0, malformed = 0, dropped = 0;
};

struct Screen {
  int rows = 24;          // lines the view may take
  int columns = 0;        // 0: lines as long as they need to be
  bool terminal = false;  // clear the screen first; dim the rows that stopped arriving
};

// Rows that did not arrive for this many seconds are shown dim on a terminal.
inline constexpr int64_t kDimAfterSeconds = 5;

// The view at local second `now`: a title line, a column header, one row per metric (host id,
// name, type, value, and for totals (type `d`) the change per second) sorted by activity in the
// last minute, then host and name, and when they do not all fit, a last line counting the rest.
// A `c` row shows its count summed over the last complete second.
std::string RenderView(const MetricTable& table, const ViewCounts& counts, int64_t now, const Screen& screen);

// The terminal's size when standard output is one; else 24 rows and no column limit.
Screen CurrentScreen();

}  // namespace qz::listen
