#include "proto/es_http_digest.h"

#include <emmintrin.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qz::proto::eshttp {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// What an underscore segment of a path is: an endpoint that reads, one that writes (everything
// else is an administrative command), and a namespace whose next segment names an operation
// rather than a literal.
enum SegmentRole : uint8_t { kRead = 1, kWrite = 2, kNamespace = 4 };
struct NamedSegment {
  std::string_view name;
  uint8_t roles;
};
constexpr NamedSegment kNamedSegments[] = {
    {"_search", kRead | kNamespace},
    {"_count", kRead},
    {"_msearch", kRead},
    {"_mget", kRead},
    {"_explain", kRead},
    {"_termvectors", kRead},
    {"_mtermvectors", kRead},
    {"_field_caps", kRead},
    {"_validate", kRead},
    {"_source", kRead},
    {"_sql", kRead | kNamespace},
    {"_async_search", kRead},
    {"_knn_search", kRead},
    {"_terms_enum", kRead},
    {"_eql", kRead},
    {"_rank_eval", kRead},
    {"_search_shards", kRead},
    {"_pit", kRead},
    {"_bulk", kWrite},
    {"_update", kWrite},
    {"_create", kWrite},
    {"_delete_by_query", kWrite},
    {"_update_by_query", kWrite},
    {"_reindex", kWrite},
    {"_cat", kNamespace},
    {"_cluster", kNamespace},
    {"_nodes", kNamespace},
    {"_tasks", kNamespace},
    {"_ingest", kNamespace},
    {"_snapshot", kNamespace},
    {"_ilm", kNamespace},
    {"_security", kNamespace},
    {"_license", kNamespace},
    {"_index_template", kNamespace},
    {"_component_template", kNamespace},
    {"_template", kNamespace},
    {"_stats", kNamespace},
    {"_ml", kNamespace},
    {"_transform", kNamespace},
    {"_xpack", kNamespace},
    {"_slm", kNamespace},
    {"_ccr", kNamespace},
    {"_data_stream", kNamespace},
    {"_migration", kNamespace},
    {"_autoscaling", kNamespace},
};

// The names above in an open-addressed table built at compile time: every request looks up its
// endpoint and each of its underscore segments, and a scan of the whole list cost more than the
// rest of the path's reading. A slot holds an index into kNamedSegments plus one, 0 when empty.
constexpr size_t kSegmentSlots = 128;
constexpr size_t segmentHash(std::string_view s) {
  return (s.size() * 31 + static_cast<unsigned char>(s[1]) * 7 + static_cast<unsigned char>(s.back())) &
         (kSegmentSlots - 1);
}
constexpr auto kSegmentTable = [] {
  std::array<uint8_t, kSegmentSlots> slots{};
  for (size_t i = 0; i < std::size(kNamedSegments); ++i) {
    size_t h = segmentHash(kNamedSegments[i].name);
    while (slots[h] != 0) h = (h + 1) & (kSegmentSlots - 1);
    slots[h] = static_cast<uint8_t>(i + 1);
  }
  return slots;
}();

// The roles of a path segment, 0 for one not named above.
uint8_t rolesOf(std::string_view s) {
  if (s.size() < 2) return 0;
  for (size_t h = segmentHash(s); kSegmentTable[h] != 0; h = (h + 1) & (kSegmentSlots - 1)) {
    const NamedSegment& n = kNamedSegments[kSegmentTable[h] - 1];
    if (n.name == s) return n.roles;
  }
  return 0;
}

// Splits the path part of a target into at most 16 segments, appended to `out`.
void split(std::string_view path, PathSegments& out) {
  size_t i = 0;
  while (i < path.size() && out.n < out.s.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.s[out.n++] = path.substr(i, j - i);
    i = j;
  }
}

std::string_view pathOf(std::string_view target) {
  // An absolute-form target ("http://host:port/path") is cut down to its path.
  if (startsWith(target, "http://") || startsWith(target, "https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The path ends at the first '?' or '#': each found with one search.
  target = target.substr(0, target.find('?'));
  return target.substr(0, target.find('#'));
}

// The longest shape kept of one document.
constexpr size_t kMaxShape = 65536;

// Writes a shape into bytes the caller holds, up to `room` of them: what it holds then is the
// shape's first `room` bytes, as a BoundedText of that length would hold them, without a call
// into the string for each key and bracket.
class ShapeWriter {
 public:
  ShapeWriter(char* at, size_t room) : begin_(at), p_(at), end_(at + room) {}
  void append(std::string_view s) {
    if (s.size() > room()) {
      full_ = true;
      s = s.substr(0, room());
    }
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void append(char c) { append(std::string_view(&c, 1)); }
  // Appends "key": for a key of an object.
  void appendKey(const char* key, size_t n) {
    append('"');
    append(std::string_view(key, n));
    append("\":");
  }
  bool full() const { return full_; }
  size_t room() const { return static_cast<size_t>(end_ - p_); }
  std::string_view text() const { return {begin_, static_cast<size_t>(p_ - begin_)}; }

  // Where the next byte goes. `moveTo` goes back to such a point, taking back what followed it
  // (nothing before a point with room left was cut), or past bytes written there directly.
  char* at() const { return p_; }
  void moveTo(char* at) {
    p_ = at;
    full_ = false;
  }

 private:
  char* begin_;
  char* p_;
  char* end_;
  bool full_ = false;
};

void digestElement(simdjson::dom::element e, ShapeWriter& out) {
  if (out.full()) return;
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      out.append('{');
      bool first = true;
      for (auto field : simdjson::dom::object(e)) {
        if (!first) out.append(',');
        first = false;
        out.appendKey(field.key.data(), field.key.size());
        digestElement(field.value, out);
        if (out.full()) return;
      }
      out.append('}');
      return;
    }
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array a(e);
      bool literals = true;
      for (auto v : a)
        if (v.is_object() || v.is_array()) literals = false;
      if (literals) {
        out.append(a.size() ? "[?]" : "[]");
        return;
      }
      out.append('[');
      bool first = true;
      for (auto v : a) {
        if (!first) out.append(',');
        first = false;
        digestElement(v, out);
        if (out.full()) return;
      }
      out.append(']');
      return;
    }
    default: out.append('?');
  }
}

simdjson::dom::parser& threadParser() {
  // One parser per thread: its buffers grow to the largest body seen and are then reused. A body
  // is read in one batch, so no second thread could help with it.
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
#ifdef SIMDJSON_THREADS_ENABLED
    p.threaded = false;
#endif
    return p;
  }();
  return parser;
}

}  // namespace

void BoundedText::appendCut(std::string_view s) {
  out_.append(s.substr(0, room()));
  truncated_ = true;
}

Endpoint ClassifyEndpoint(std::string_view method, std::string_view target) {
  Endpoint ep;
  split(pathOf(target), ep.path);
  const PathSegments& seg = ep.path;
  size_t k = 0;  // index of the endpoint segment
  if (seg.n > 0 && seg.s[0][0] != '_') {
    ep.index = seg.s[0];
    k = 1;
  }
  while (k < seg.n && seg.s[k][0] != '_') ++k;
  if (k < seg.n) {
    ep.kind = seg.s[k];
  } else if (seg.n == 0) {
    ep.kind = "root";
  } else if (seg.n >= 2) {
    ep.kind = "_doc";  // index/type/id of the older document paths
  } else {
    ep.kind = "_index";  // the index itself: create, delete, inspect
  }
  const bool reads = method == "GET" || method == "HEAD";
  const uint8_t roles = rolesOf(ep.kind);
  if ((roles & kRead) || (ep.kind == "_doc" && reads)) {
    ep.action = "query";
  } else if ((roles & kWrite) || ep.kind == "_doc") {
    ep.action = "execute";
  } else {
    ep.action = "command";
  }
  return ep;
}

void DigestTarget(std::string_view method, std::string_view target, const Endpoint& ep, BoundedText& out) {
  out.append(method);
  out.append(' ');
  const PathSegments& seg = ep.path;
  if (seg.n == 0) out.append('/');
  bool keepNext = false;
  for (size_t i = 0; i < seg.n; ++i) {
    std::string_view s = seg.s[i];
    out.append('/');
    bool isIndex = i == 0 && !ep.index.empty();
    if (isIndex || s[0] == '_' || keepNext) {
      out.append(s);
    } else {
      out.append('?');
    }
    keepNext = s[0] == '_' && (rolesOf(s) & kNamespace);
  }
  // Parameter names stay, their values do not.
  size_t q = target.find('?');
  if (q == std::string_view::npos || q + 1 >= target.size()) return;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  char sep = '?';
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (param.empty()) continue;
    out.append(sep);
    sep = '&';
    size_t eq = param.find('=');
    out.append(param.substr(0, eq));
    if (eq != std::string_view::npos) out.append("=?");
  }
}

void PadForJson(std::string& s) { s.reserve(s.size() + simdjson::SIMDJSON_PADDING); }

namespace {

// The shapes of a body's documents (bulk actions and sources, multi-search headers and bodies
// repeat theirs): each distinct shape appended to `out` once, in the order first seen, one per
// line. The shapes are laid end to end in one buffer of the thread, which keeps its size from one
// body to the next.
class ShapeList {
 public:
  explicit ShapeList(BoundedText& out) : out_(out) { seen_.clear(); }

  // Writes one document's shape with `write(ShapeWriter&)` and appends it unless seen before;
  // false once `out` is full.
  template <class Write>
  bool add(Write&& write) {
    if (shapes_.size() < used_ + kMaxShape) shapes_.resize(used_ + kMaxShape);
    ShapeWriter shape(shapes_.data() + used_, kMaxShape);
    write(shape);
    const std::string_view one = shape.text();
    for (auto [at, n] : seen_) {
      if (std::string_view(shapes_.data() + at, n) == one) return true;
    }
    if (any_) out_.append('\n');
    any_ = true;
    out_.append(one);
    seen_.emplace_back(used_, one.size());
    used_ += one.size();
    return !out_.full();
  }
  bool any() const { return any_; }

 private:
  static thread_local std::vector<char> shapes_;
  static thread_local std::vector<std::pair<size_t, size_t>> seen_;  // offset and length in `shapes_`
  BoundedText& out_;
  size_t used_ = 0;
  bool any_ = false;
};
thread_local std::vector<char> ShapeList::shapes_;
thread_local std::vector<std::pair<size_t, size_t>> ShapeList::seen_;

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The stops among the sixteen bytes at `p`, one bit each: a quote, a backslash, a control byte or
// a byte above 0x7f (UTF-8 to validate, which is left to the parser). The control bytes and those
// above 0x7f are the signed bytes below 0x20.
inline unsigned stringStops(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

// The first byte from `p` on that ends a run of plain string bytes, or `end`.
inline const char* stringStop(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    if (const unsigned mask = stringStops(p)) return p + __builtin_ctz(mask);
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

// The same for a text with padding behind it, which is read (up to fifteen bytes past `end`) but
// does not count: a string near the end of a body takes no byte-at-a-time loop.
inline const char* paddedStringStop(const char* p, const char* end) {
  for (; p < end; p += 16) {
    if (const unsigned mask = stringStops(p)) return std::min(p + __builtin_ctz(mask), end);
  }
  return end;
}

// The bytes of a string from just after its opening quote: the position after its closing quote,
// or nullptr. Simple escapes are read; \u escapes are left to the parser. The text is padded.
inline const char* scanString(const char* p, const char* end) {
  for (;;) {
    p = paddedStringStop(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || end - p < 2 || p[1] == '\0' || std::strchr("\"\\/bfnrt", p[1]) == nullptr) return nullptr;
    p += 2;
  }
}

// The word `w` (true, false, null) at `p`: the position after it, or nullptr.
const char* word(const char* p, const char* end, std::string_view w) {
  if (static_cast<size_t>(end - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) return nullptr;
  return p + w.size();
}

// A number as JSON writes it, small enough that any parser reads it the same way: at most 18
// digits and a two-digit exponent. The position after it, or nullptr.
const char* scanNumber(const char* p, const char* end) {
  auto digits = [&] {
    const char* from = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p - from;
  };
  if (p < end && *p == '-') ++p;
  if (p == end) return nullptr;
  ptrdiff_t n;
  if (*p == '0') {
    ++p;
    n = 1;
  } else if ((n = digits()) == 0) {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    const ptrdiff_t fraction = digits();
    if (fraction == 0) return nullptr;
    n += fraction;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const ptrdiff_t exponent = digits();
    if (exponent == 0 || exponent > 2) return nullptr;
  }
  return n <= 18 ? p : nullptr;
}

// A shape writer for a document whose shape is known to fit: with no bounds to check, its shape
// is written straight into the buffer.
struct UncheckedShape {
  char* p;
  void append(char c) { *p++ = c; }
  void append(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  // Copies the key sixteen bytes at a time, reading and writing up to fifteen bytes past its end
  // (within the body's padding and the room the caller left).
  void appendKey(const char* key, size_t n) {
    *p = '"';
    for (size_t i = 0; i < n; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1 + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i)));
    p += n + 1;
    p[0] = '"';
    p[1] = ':';
    p += 2;
  }
  char* at() const { return p; }
  void moveTo(char* to) { p = to; }
};

// A shape writer that keeps nothing: for a text that is only checked.
struct NoShape {
  void append(char) {}
  void append(std::string_view) {}
  void appendKey(const char*, size_t) {}
  char* at() const { return nullptr; }
  void moveTo(char*) {}
};

// The bytes up to the space: white space and control bytes. A byte above the space is neither, so
// that text without white space costs one test a token.
inline bool isSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The first byte at or after `p` that is not JSON white space, or `end`.
inline const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpaceOrControl(*p) && isJsonSpace(*p)) ++p;
  return p;
}

// Moves `p` to the next token and gives its first byte, or '\0' at the end (where a token starts,
// a zero byte is as wrong as the end).
inline char nextToken(const char*& p, const char* end) {
  if (p < end && !isSpaceOrControl(*p)) return *p;
  p = skipSpace(p, end);
  return p < end ? *p : '\0';
}

// Reads one JSON object or array from `p` (at its bracket) and writes its shape as digestElement
// would write the parsed tree's. The position after it, or nullptr for anything this reader does
// not vouch for: invalid JSON, and also escaped keys, \u escapes, bytes above 0x7f, long numbers
// and deep nesting, which the parser decides. The text has the parser's padding behind `end`.
// The shape is the body's own structure with white space dropped and every literal written "?";
// an array is written as met, and when it closes holding literals only it is taken back to its
// bracket and written "[?]".
template <class Out>
const char* scanShape(const char* p, const char* end, Out& out) {
  constexpr int kMaxDepth = 64;
  // Per open level: object or array, for an array whether it holds an object or array yet, and
  // where its bracket was written.
  enum : uint8_t { kObject = 1, kArray = 2, kComposite = 4 };
  uint8_t kind[kMaxDepth];
  char* bracket[kMaxDepth];
  int depth = 0;
  for (;;) {
    // At a value.
    const char c = nextToken(p, end);
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) return nullptr;
      if (depth > 0) kind[depth - 1] |= kComposite;
      ++p;
      if (nextToken(p, end) != (c == '{' ? '}' : ']')) {
        bracket[depth] = out.at();
        kind[depth++] = c == '{' ? kObject : kArray;
        out.append(c);
        if (c == '{') goto key;
        continue;
      }
      out.append(c == '{' ? "{}" : "[]");
      if (depth == 0) return p + 1;
      ++p;
    } else {
      switch (c) {
        case '"': p = scanString(p + 1, end); break;
        case 't': p = word(p, end, "true"); break;
        case 'f': p = word(p, end, "false"); break;
        case 'n': p = word(p, end, "null"); break;
        default: p = scanNumber(p, end);
      }
      if (p == nullptr || depth == 0) return nullptr;
      out.append('?');
    }
    // After a value: a comma goes on to the next one, brackets close levels.
    for (;;) {
      const char next = nextToken(p, end);
      const uint8_t top = kind[depth - 1];
      if (next == ',') {
        out.append(',');
        ++p;
        if (top & kArray) break;
        nextToken(p, end);
        goto key;
      }
      if (top & kObject) {
        if (next != '}') return nullptr;
        out.append('}');
      } else {
        if (next != ']') return nullptr;
        if (top == kArray) {
          // Literals only, at least one: taken back to the bracket.
          out.moveTo(bracket[depth - 1]);
          out.append("[?]");
        } else {
          out.append(']');
        }
      }
      ++p;
      if (--depth == 0) return p;
    }
    continue;
  key:
    // At an object member's key, `p` at its first byte or the end.
    if (p == end || *p != '"') return nullptr;
    {
      // A key with an escape is left to the parser.
      const char* from = p + 1;
      p = paddedStringStop(from, end);
      if (p == end || *p != '"') return nullptr;
      out.appendKey(from, static_cast<size_t>(p - from));
      ++p;
    }
    if (nextToken(p, end) != ':') return nullptr;
    ++p;
  }
}

// Reads the shape of the document at `p` into `shape`, without bounds checks when the rest of the
// body fits in its room: a shape is never longer than the text it comes from, and a key's copy
// writes up to fifteen bytes past it.
const char* scanShapeInto(const char* p, const char* end, ShapeWriter& shape) {
  if (shape.room() < static_cast<size_t>(end - p) + 16) return scanShape(p, end, shape);
  UncheckedShape fast{shape.at()};
  p = scanShape(p, end, fast);
  shape.moveTo(fast.p);
  return p;
}

// The shapes of a body that is one or more objects and arrays read by scanShape; false, with
// what it appended to `out` left for the caller to take back, when scanShape does not vouch for
// one of them.
bool scanDocuments(std::string_view body, BoundedText& out) {
  const char* p = body.data();
  const char* const end = p + body.size();
  ShapeList shapes(out);
  bool open = true;
  for (p = skipSpace(p, end); p != end; p = skipSpace(p, end)) {
    if (*p != '{' && *p != '[') return false;
    if (!open) {
      // `out` is full: the rest is only checked, as the parser would check it.
      NoShape none;
      if ((p = scanShape(p, end, none)) == nullptr) return false;
      continue;
    }
    open = shapes.add([&](ShapeWriter& shape) { p = scanShapeInto(p, end, shape); });
    if (p == nullptr) return false;
  }
  return shapes.any();
}

}  // namespace

// The reading of record, for what scanShape leaves aside.
void DigestJsonBodyParsed(std::string_view body, BoundedText& out) {
  auto& parser = threadParser();
  ShapeList shapes(out);
  // A request's single object or array on one line is read as one document: the same tree as the
  // stream below would give, without setting up a stream. Anything else (several documents, or one
  // that does not parse alone) goes the stream's way.
  const size_t first = body.find_first_not_of(" \t\r\n");
  const size_t last = body.find_last_not_of(" \t\r\n");
  if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[') &&
      body.substr(first, last - first).find('\n') == std::string_view::npos) {
    simdjson::dom::element e;
    if (!parser.parse(body.data(), body.size(), false).get(e)) {
      shapes.add([&](ShapeWriter& shape) { digestElement(e, shape); });
      return;
    }
  }

  size_t batch = std::max<size_t>(body.size() + 1, simdjson::dom::MINIMAL_BATCH_SIZE);
  // Read in place: each stream object holds a block of its own, which a copy would allocate again.
  auto stream = parser.parse_many(reinterpret_cast<const uint8_t*>(body.data()), body.size(), batch);
  if (stream.error()) {
    out.append('?');
    return;
  }
  simdjson::dom::document_stream&& docs = std::move(stream).value_unsafe();
  for (auto doc : docs) {
    simdjson::dom::element e;
    if (doc.get(e)) {
      if (!shapes.any()) out.append('?');
      return;
    }
    if (!shapes.add([&](ShapeWriter& shape) { digestElement(e, shape); })) return;
  }
  if (!shapes.any() && !body.empty()) out.append('?');
}

void DigestJsonBody(std::string_view body, BoundedText& out) {
  // Bodies are read by scanShape, one pass that writes the shape as it validates; what it leaves
  // aside, simdjson parses.
  const BoundedText::Mark start = out.mark();
  if (scanDocuments(body, out)) return;
  out.rewind(start);
  DigestJsonBodyParsed(body, out);
}

namespace {

// A reader of the first part of a JSON text: walks objects and skips values, and tells when the
// text ends before what it reads does.
class JsonPrefix {
 public:
  explicit JsonPrefix(std::string_view s) : s_(s) {}

  bool peek(char c) {
    space();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // A string, its escapes left as they are.
  bool string(std::string_view& out) {
    if (!consume('"')) return false;
    const char* const begin = s_.data() + i_;
    const char* const end = s_.data() + s_.size();
    for (const char* p = begin;;) {
      p = stringStop(p, end);
      if (p == end) {
        i_ = s_.size();
        return false;
      }
      if (*p == '"') {
        out = {begin, static_cast<size_t>(p - begin)};
        i_ = static_cast<size_t>(p + 1 - s_.data());
        return true;
      }
      // Other bytes that stop a plain run are not checked here; an escape's second byte is passed.
      p = *p == '\\' && end - p > 1 ? p + 2 : p + 1;
    }
  }
  // A whole non-negative integer; false when the text ends right after it (more digits may follow).
  bool count(uint64_t& out) {
    space();
    uint64_t v = 0;
    const size_t start = i_;
    for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++i_) v = v * 10 + static_cast<uint64_t>(s_[i_] - '0');
    if (i_ == start || i_ >= s_.size() || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E') return false;
    out = v;
    return true;
  }
  // Skips one value of any kind.
  bool skip() {
    space();
    if (i_ >= s_.size()) return false;
    std::string_view ignored;
    if (s_[i_] == '"') return string(ignored);
    if (s_[i_] != '{' && s_[i_] != '[') {
      while (i_ < s_.size() && !endsScalar(s_[i_])) ++i_;
      return i_ < s_.size();
    }
    for (int depth = 0; i_ < s_.size();) {
      const char c = s_[i_];
      if (c == '"') {
        if (!string(ignored)) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }
  // Walks the members of the object that starts here: `member(key)` reads the value and answers
  // whether to go on.
  template <class F>
  void members(F&& member) {
    if (!consume('{') || consume('}')) return;
    for (std::string_view key; string(key) && consume(':');) {
      if (!member(key) || !consume(',')) return;
    }
  }

 private:
  // Bytes above the space take the three tests of the brackets and the comma only.
  static bool endsScalar(char c) { return isSpaceOrControl(c) ? isJsonSpace(c) : c == ',' || c == '}' || c == ']'; }
  // Most tokens are not preceded by white space: a test of the next byte finds that.
  void space() {
    if (i_ < s_.size() && !isSpaceOrControl(s_[i_])) return;
    i_ = static_cast<size_t>(skipSpace(s_.data() + i_, s_.data() + s_.size()) - s_.data());
  }
  std::string_view s_;
  size_t i_ = 0;
};

// The first line of a body that is not white space, without its line end.
std::string_view firstLine(std::string_view body) {
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  body.remove_prefix(start);
  return body.substr(0, body.find('\n'));
}

}  // namespace

std::string FirstActionIndex(std::string_view body) {
  // A first line scanShape vouches for is walked in place; one it leaves aside, or a name with an
  // escape in it, goes to the parser.
  const std::string_view line = firstLine(body);
  const char* const end = line.data() + line.size();
  NoShape none;
  const char* p = line.empty() || (line[0] != '{' && line[0] != '[') ? nullptr : scanShape(line.data(), end, none);
  if (p == nullptr || skipSpace(p, end) != end) return FirstActionIndexParsed(body);
  std::string index;
  bool escaped = false;
  JsonPrefix j(line);
  auto name = [&] {
    std::string_view s;
    if (!j.string(s)) return false;
    escaped = escaped || s.find('\\') != std::string_view::npos;
    index.append(s);
    return true;
  };
  bool first = true;
  j.members([&](std::string_view key) {
    if (std::exchange(first, false) && j.peek('{')) {
      // A bulk action: {"index":{"_index":"logs",...}}.
      j.members([&](std::string_view field) {
        if (field != "_index") return j.skip();
        name();
        return false;
      });
      return false;
    }
    if (key != "index") return j.skip();
    // A multi-search header: {"index":"logs"} or {"index":["logs","metrics"]}.
    if (!j.consume('[')) {
      name();
    } else if (!j.consume(']')) {
      do {
        if (!index.empty()) index += ',';
        if (!name()) {
          index.clear();
          break;
        }
      } while (j.consume(','));
    }
    return false;
  });
  return escaped ? FirstActionIndexParsed(body) : index;
}

std::string FirstActionIndexParsed(std::string_view body) {
  const std::string_view first = firstLine(body);
  // The first line alone; the rest of the body is the padding the parser reads past its end.
  simdjson::dom::element line;
  simdjson::dom::object action;
  if (first.empty() || threadParser().parse(first.data(), first.size(), false).get(line) ||
      line.get_object().get(action))
    return {};
  // A bulk action: {"index":{"_index":"logs",...}}.
  for (auto field : action) {
    if (field.value.is_object()) {
      std::string_view index;
      if (field.value["_index"].get_string().get(index)) return {};
      return std::string(index);
    }
    break;
  }
  // A multi-search header: {"index":"logs"} or {"index":["logs","metrics"]}.
  simdjson::dom::element index;
  if (action["index"].get(index)) return {};
  std::string_view name;
  if (!index.get_string().get(name)) return std::string(name);
  std::string names;
  simdjson::dom::array list;
  if (index.get_array().get(list)) return {};
  for (auto v : list) {
    if (v.get_string().get(name)) return {};
    if (!names.empty()) names += ',';
    names += name;
  }
  return names;
}

ResponseFacts ReadResponseBody(std::string_view body) {
  // Only the top-level members up to "hits" or "error" are walked: the hit total comes before the
  // (possibly long) list of hits, and an answer kept in part still states it.
  ResponseFacts f;
  JsonPrefix j(body);
  j.members([&](std::string_view key) {
    if (key == "hits") {
      j.members([&](std::string_view name) {
        if (name != "total") return j.skip();
        uint64_t n = 0;
        if (j.peek('{')) {
          j.members([&](std::string_view field) {
            if (field != "value") return j.skip();
            if (j.count(n)) f.hits = n;
            return false;
          });
        } else if (j.count(n)) {
          f.hits = n;
        }
        return false;
      });
      return false;
    }
    if (key == "error") {
      if (!j.peek('{')) return false;
      j.members([&](std::string_view field) {
        if (field != "type") return j.skip();
        std::string_view type;
        if (j.string(type)) f.errorType = std::string(type.substr(0, 256));
        return false;
      });
      return false;
    }
    return j.skip();
  });
  return f;
}

}  // namespace qz::proto::eshttp
