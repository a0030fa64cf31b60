#include "http/parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/fields.h"

namespace qz::http {
namespace {

constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "DELETE",      "GET",   "HEAD",   "POST",       "PUT",       "CONNECT", "OPTIONS",  "TRACE",  "COPY",
    "LOCK",        "MKCOL", "MOVE",   "PROPFIND",   "PROPPATCH", "SEARCH",  "UNLOCK",   "BIND",   "REBIND",
    "UNBIND",      "ACL",   "REPORT", "MKACTIVITY", "CHECKOUT",  "MERGE",   "M-SEARCH", "NOTIFY", "SUBSCRIBE",
    "UNSUBSCRIBE", "PATCH", "PURGE",  "MKCALENDAR", "LINK",      "UNLINK",  "SOURCE"};
constexpr size_t kLongestMethod = 11;

// Byte classes, one table per run the parser scans.
struct Tables {
  bool token[256] = {};  // a field name's bytes (spaces are let in, as lenient parsers do)
  bool url[256] = {};    // a target's bytes inside its path, query or fragment, but '?' and '#'
  bool value[256] = {};  // a field value's bytes but CR and LF
  bool userinfo[256] = {};
  bool methodStart[256] = {};  // the first letters of the methods
  int8_t hex[256] = {};

  constexpr Tables() {
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      token[c] = alnum ||
                 (c != 0 && std::string_view(" !#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
      url[c] = c >= 0x80 || c == '\t' || c == '\f' || (c > 0x20 && c < 0x7f && c != '#' && c != '?');
      value[c] = c == '\t' || (c > 0x1f && c != 0x7f);
      methodStart[c] =
          c != 0 && std::string_view("ABCDGHLMNOPRSTU").find(static_cast<char>(c)) != std::string_view::npos;
      userinfo[c] = alnum || (c != 0 && std::string_view("-_.!~*'()%;:&=+$,").find(static_cast<char>(c)) !=
                                            std::string_view::npos);
      hex[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
               : c >= 0x80            ? int8_t{0}  // as lenient parsers read them: a zero digit
                                      : int8_t{-1};
    }
  }
};
constexpr Tables kTables;

inline uint8_t byte(char c) { return static_cast<uint8_t>(c); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return static_cast<char>(c | 0x20); }

// The parts of a target, in the order they may come.
enum Url : uint8_t {
  uDead,
  uStart,
  uSchema,
  uSchemaSlash,
  uSchemaSlashSlash,
  uServerStart,
  // A target may end in any of these.
  uServer,
  uServerWithAt,
  uPath,
  uQueryStart,
  uQuery,
  uFragmentStart,
  uFragment
};

// The part of a target that byte `c` leads to from part `s`; uDead where it cannot go on.
Url nextUrl(Url s, char c) {
  if (c == ' ' || c == '\r' || c == '\n') return uDead;
  const bool url = kTables.url[byte(c)];
  switch (s) {
    case uStart:
      if (c == '/' || c == '*') return uPath;
      if ((lower(c) >= 'a' && lower(c) <= 'z')) return uSchema;
      return uDead;
    case uSchema:
      if (lower(c) >= 'a' && lower(c) <= 'z') return s;
      return c == ':' ? uSchemaSlash : uDead;
    case uSchemaSlash: return c == '/' ? uSchemaSlashSlash : uDead;
    case uSchemaSlashSlash: return c == '/' ? uServerStart : uDead;
    case uServerWithAt:
      if (c == '@') return uDead;
      [[fallthrough]];
    case uServerStart:
    case uServer:
      if (c == '/') return uPath;
      if (c == '?') return uQueryStart;
      if (c == '@') return uServerWithAt;
      return kTables.userinfo[byte(c)] || c == '[' || c == ']' ? uServer : uDead;
    case uPath:
      if (url) return s;
      return c == '?' ? uQueryStart : c == '#' ? uFragmentStart : uDead;
    case uQueryStart:
    case uQuery:
      if (url || c == '?') return uQuery;
      return c == '#' ? uFragmentStart : uDead;
    case uFragmentStart:
      if (url || c == '?') return uFragment;
      return c == '#' ? s : uDead;
    case uFragment: return url || c == '?' || c == '#' ? s : uDead;
    default: return uDead;
  }
}

// The first byte from `p` on that may not stand in a field value (CR and LF among them), or `end`.
// Values are most of a head's bytes: sixteen at a time where the processor allows it.
const char* valueEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), space = _mm_set1_epi8(0x20), tab = _mm_set1_epi8('\t'),
                del = _mm_set1_epi8(0x7f);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Controls but tab, and DEL; bytes past ASCII compare as negative and are let in.
    const __m128i control = _mm_andnot_si128(_mm_cmplt_epi8(v, zero), _mm_cmplt_epi8(v, space));
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, tab), control), _mm_cmpeq_epi8(v, del));
    if (const int mask = _mm_movemask_epi8(bad)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && kTables.value[byte(*p)]) ++p;
  return p;
}

// The first byte from `p` on that is not a letter, a digit or '-', what field names are nearly
// always made of; the bytes from there on are left to the caller. Sixteen at a time where the
// processor allows it.
const char* plainNameEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  // A byte less `from`, as a signed byte, is below -128 + `count` when it lies in [from, from + count).
  auto within = [](__m128i v, char from, int count) {
    return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - from))),
                          _mm_set1_epi8(static_cast<char>(-128 + count)));
  };
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i letter = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
    const __m128i plain = _mm_or_si128(_mm_or_si128(letter, within(v, '0', 10)), _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    if (const int mask = _mm_movemask_epi8(plain) ^ 0xffff) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  (void)end;
#endif
  return p;
}

// The first byte from `p` on that may not stand in a target's path, or the start of the last
// bytes short of sixteen, from where the caller reads on byte by byte.
const char* plainPathEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Controls and the space but tab and form feed; bytes past ASCII compare as negative and are let in.
    const __m128i low =
        _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), _mm_cmplt_epi8(v, _mm_set1_epi8(0x21)));
    const __m128i spaceLike =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\f')));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('?')), _mm_cmpeq_epi8(v, _mm_set1_epi8('#')));
    const __m128i bad =
        _mm_or_si128(_mm_or_si128(_mm_andnot_si128(spaceLike, low), marks), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
    if (const int mask = _mm_movemask_epi8(bad)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  (void)end;
#endif
  return p;
}

// Whether a request line's version and line end lie whole from `p` on ("TTP/" read leniently, as
// the byte by byte states read it).
bool wholeVersionLine(const char* p, const char* end) {
  return end - p >= 10 && p[0] == 'H' && isDigit(p[5]) && p[6] == '.' && isDigit(p[7]) && p[8] == '\r' && p[9] == '\n';
}

// Whether a method's name begins with `prefix`.
bool methodPrefix(std::string_view prefix) {
  return std::any_of(kMethodNames.begin(), kMethodNames.end(),
                     [&](std::string_view name) { return name.starts_with(prefix); });
}

}  // namespace

std::string_view MethodName(int method) {
  return method >= 0 && method < kMethodCount ? kMethodNames[static_cast<size_t>(method)] : "<unknown>";
}

enum Parser::State : uint8_t {
  // The head: every state up to sHeadCR counts towards kMaxHead.
  sStart,
  sMethod,
  sSpacesBeforeUrl,
  sUrl,
  sReqHttpStart,
  sVersionSkip,
  sMajor,
  sDot,
  sMinor,
  sReqEnd,
  sReqLineLF,
  sResEnd,
  sFirstStatus,
  sStatus,
  sReason,
  sResLineAny,
  sFieldStart,
  sFieldName,
  sValueDiscardWs,
  sValueDiscardWsAny,
  sValueDiscardLws,
  sValue,
  sValueLF,
  sValueLws,
  sHeadCR,
  // The body.
  sChunkSizeStart,
  sChunkSize,
  sChunkParams,
  sChunkSizeAny,
  sChunkData,
  sChunkDataAny,
  sChunkDataAny2,
  sBodyIdentity,
  sBodyEof
};

// What a field means to the framing and, for those that matter, how far its value has been read.
enum Parser::FieldKind : uint8_t {
  fGeneral,
  fContentLength,
  fContentLengthNum,
  fContentLengthWs,
  fConnection,
  fTransferEncoding,
  fUpgrade,
  fTeTokenStart,
  fTeMatchingChunked,
  fTeToken,
  fTeChunked,
  fConnTokenStart,
  fConnMatchingKeepAlive,
  fConnMatchingClose,
  fConnMatchingUpgrade,
  fConnToken,
  fConnKeepAlive,
  fConnClose,
  fConnUpgrade
};

void Parser::Text::clear() {
  copy_.clear();
  view_ = {};
  copied_ = open_ = hasView_ = cutNonSpace_ = false;
}

void Parser::Text::append(const char* at, size_t n) {
  const size_t room = limit_ - std::min(limit_, copy_.size());
  if (n > room)
    cutNonSpace_ =
        cutNonSpace_ || std::string_view(at + room, n - room).find_first_not_of(' ') != std::string_view::npos;
  copy_.append(at, std::min(n, room));
}

void Parser::Text::close(const char* p) {
  open_ = false;
  if (!copied_ && !hasView_) {
    view_ = std::string_view(from_, static_cast<size_t>(p - from_));
    hasView_ = true;
    return;
  }
  keepView();
  append(from_, static_cast<size_t>(p - from_));
}

void Parser::Text::keepView() {
  if (copied_) return;
  copy_.clear();
  if (hasView_) append(view_.data(), view_.size());
  copied_ = true;
}

void Parser::Text::keepAll(const char* end) {
  keepView();
  if (open_) append(from_, static_cast<size_t>(end - from_));
}

std::string_view Parser::Text::view() const {
  return copied_ ? std::string_view(copy_) : view_.substr(0, std::min(view_.size(), limit_));
}

bool Parser::Text::cutNonSpace() const {
  if (copied_) return cutNonSpace_;
  return view_.size() > limit_ && view_.substr(limit_).find_first_not_of(' ') != std::string_view::npos;
}

Parser::Parser(Type type, size_t maxName, size_t maxValue) : type_(type), name_(maxName), value_(maxValue) { Reset(); }

void Parser::Reset() {
  state_ = sStart;
  flags_ = 0;
  field_ = fGeneral;
  index_ = 0;
  usesTransferEncoding_ = upgrade_ = failed_ = stop_ = inTarget_ = false;
  counting_ = true;
  method_ = status_ = 0;
  length_ = 0;  // a message's start makes it kNoLength
  headBytes_ = 0;
  methodLength_ = 0;
  urlState_ = uStart;
  name_.clear();
  value_.clear();
}

uint64_t Parser::bodyAhead() const {
  switch (state_) {
    case sBodyIdentity:
    case sChunkData: return length_;
    case sBodyEof: return kNoLength;
    default: return 0;
  }
}

void Parser::BodyTaken(uint64_t n) {
  if (state_ != sBodyEof) length_ -= n;
}

bool Parser::fail() {
  failed_ = true;
  return false;
}

bool Parser::overHead(const char* p) const {
  return counting_ && headBytes_ + static_cast<size_t>(p - headFrom_) > kMaxHead;
}

void Parser::countFrom(const char* p) {
  counting_ = true;
  headFrom_ = p;
}

bool Parser::method(const char* p, size_t n) {
  // The name is gathered in a few bytes when it is split between calls, else read in place.
  std::string_view name(p, n);
  if (methodLength_ > 0) {
    if (methodLength_ + n > kLongestMethod) return fail();
    std::memcpy(methodText_ + methodLength_, p, n);
    name = std::string_view(methodText_, methodLength_ + n);
  }
  for (size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == name) {
      method_ = static_cast<int>(i);
      methodLength_ = 0;
      return true;
    }
  }
  return fail();
}

void Parser::fieldNamed(std::string_view name, bool cutNonSpace) {
  field_ = fGeneral;
  // Most names are told from those that matter by their length alone, unless spaces end them:
  // that test is made in line, for every field, and the rest only for the few names it lets by.
  constexpr uint32_t kLengths = 1u << 7 | 1u << 10 | 1u << 14 | 1u << 16;
  if (name.size() < 17 && (kLengths >> name.size() & 1) == 0 && (name.empty() || name.back() != ' ')) return;
  framingField(name, cutNonSpace);
}

void Parser::framingField(std::string_view name, bool cutNonSpace) {
  // A name that matters to the framing may have spaces before its colon, nothing else. Its length
  // tells which it can be.
  size_t n = name.size();
  while (n > 0 && name[n - 1] == ' ') --n;
  if (cutNonSpace) n = 0;
  const std::string_view bare = name.substr(0, n);
  switch (n) {
    case 7:
      if (EqualsNoCase(bare, "upgrade")) field_ = fUpgrade;
      break;
    case 10:
      if (EqualsNoCase(bare, "connection")) field_ = fConnection;
      break;
    case 14:
      if (EqualsNoCase(bare, "content-length")) field_ = fContentLength;
      break;
    case 16:
      if (EqualsNoCase(bare, "proxy-connection")) field_ = fConnection;
      break;
    case 17:
      if (EqualsNoCase(bare, "transfer-encoding")) field_ = fTransferEncoding;
      break;
    default: break;
  }
  // Any name that begins so marks the message as transfer-coded, whatever follows, and its codings
  // start over: chunked must be the last of the last such field.
  if (name.size() >= 17 && EqualsNoCase(name.substr(0, 17), "transfer-encoding")) {
    usesTransferEncoding_ = true;
    flags_ &= static_cast<uint8_t>(~kChunked);
  }
}

// The common field lines, whole in the bytes at hand: a name, a colon, a value of plain bytes, CR
// LF and a next line that does not go on with it. Read in one go, one after the other, up to the
// end of the head or a line of another form, which is left to the byte by byte states.
void Parser::fieldLines(MessageHandler& h, const char*& p, const char* end) {
  while (p < end && *p != '\r' && *p != '\n') {
    const char* q = plainNameEnd(p, end);
    if (q < end && *q != ':')
      while (q < end && kTables.token[byte(*q)]) ++q;
    if (q == p || q == end || *q != ':') return;
    const std::string_view name(p, static_cast<size_t>(q - p));
    ++q;
    if (q < end && *q == ' ') ++q;  // the one space nearly every field has
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    const char* from = q;
    q = valueEnd(q, end);
    if (q == from || end - q < 3 || q[0] != '\r' || q[1] != '\n' || q[2] == ' ' || q[2] == '\t') return;
    fieldNamed(name, false);
    if (field_ != fGeneral) {
      if (!valueStart(*from)) return;
      const char* v = from + 1;
      if (field_ == fContentLengthNum) v = lengthDigits(v, q);
      for (; v < q; ++v)
        if (!valueByte(*v)) return;
      fieldFlags();
    }
    p = q + 2;
    if (overHead(p)) {
      fail();
      return;
    }
    const std::string_view handed = name.substr(0, std::min(name.size(), name_.limit()));
    if (wanted(handed))
      h.OnField(handed, std::string_view(from, std::min(static_cast<size_t>(q - from), value_.limit())));
  }
}

bool Parser::wanted(std::string_view name) const { return fields_ == nullptr || fields_->contains(name); }

const char* Parser::lengthDigits(const char* v, const char* end) {
  while (v < end && isDigit(*v) && length_ <= (UINT64_MAX - 10) / 10) {
    length_ = length_ * 10 + static_cast<uint64_t>(*v - '0');
    ++v;
  }
  return v;
}

bool Parser::valueStart(char ch) {
  const char c = lower(ch);
  index_ = 0;
  switch (field_) {
    case fUpgrade:
      flags_ |= kUpgradeField;
      field_ = fGeneral;
      break;
    case fTransferEncoding: field_ = c == 'c' ? fTeMatchingChunked : fTeToken; break;
    case fContentLength:
      if (!isDigit(ch) || (flags_ & kHasLength)) return fail();
      flags_ |= kHasLength;
      length_ = static_cast<uint64_t>(ch - '0');
      field_ = fContentLengthNum;
      break;
    case fConnection:
      field_ = c == 'k'   ? fConnMatchingKeepAlive
               : c == 'c' ? fConnMatchingClose
               : c == 'u' ? fConnMatchingUpgrade
                          : fConnToken;
      break;
    case fTeTokenStart:
    case fContentLengthWs:
    case fConnTokenStart: break;  // a folded line goes on where the last one stopped
    default: field_ = fGeneral; break;
  }
  return true;
}

bool Parser::valueByte(char ch) {
  const char c = lower(ch);
  // Matches `keyword` one byte further; `full` once all of it is matched, `other` on a mismatch.
  auto match = [&](std::string_view keyword, FieldKind full, FieldKind other) {
    ++index_;
    if (index_ >= keyword.size() || c != keyword[index_]) field_ = other;
    else if (index_ == keyword.size() - 1) field_ = full;
  };
  switch (field_) {
    case fContentLengthNum:
      if (ch == ' ') {
        field_ = fContentLengthWs;
        break;
      }
      if (!isDigit(ch) || (UINT64_MAX - 10) / 10 < length_) return fail();
      length_ = length_ * 10 + static_cast<uint64_t>(ch - '0');
      break;
    case fContentLengthWs:
      if (ch != ' ') return fail();
      break;
    case fTeTokenStart:
      if (c == 'c') field_ = fTeMatchingChunked;
      else if (c != ' ' && kTables.token[byte(c)]) field_ = fTeToken;
      else if (c != ' ' && c != '\t') field_ = fGeneral;
      break;
    case fTeMatchingChunked: match("chunked", fTeChunked, fTeToken); break;
    case fTeToken:
      if (ch == ',') {
        field_ = fTeTokenStart;
        index_ = 0;
      }
      break;
    case fTeChunked:
      if (ch != ' ') field_ = fTeToken;
      break;
    case fConnTokenStart:
      if (c == 'k') field_ = fConnMatchingKeepAlive;
      else if (c == 'c') field_ = fConnMatchingClose;
      else if (c == 'u') field_ = fConnMatchingUpgrade;
      else if (c != ' ' && kTables.token[byte(c)]) field_ = fConnToken;
      else if (c != ' ' && c != '\t') field_ = fGeneral;
      break;
    case fConnMatchingKeepAlive: match("keep-alive", fConnKeepAlive, fConnToken); break;
    case fConnMatchingClose: match("close", fConnClose, fConnToken); break;
    case fConnMatchingUpgrade: match("upgrade", fConnUpgrade, fConnToken); break;
    case fConnToken:
      if (ch == ',') {
        field_ = fConnTokenStart;
        index_ = 0;
      }
      break;
    case fConnKeepAlive:  // matched only for the way they end a token: they change nothing
    case fConnClose:
    case fConnUpgrade:
      if (ch == ',') {
        if (field_ == fConnUpgrade) flags_ |= kConnectionUpgrade;
        field_ = fConnTokenStart;
        index_ = 0;
      } else if (ch != ' ') {
        field_ = fConnToken;
      }
      break;
    default: field_ = fGeneral; break;
  }
  return true;
}

void Parser::fieldFlags() {
  switch (field_) {
    case fConnUpgrade: flags_ |= kConnectionUpgrade; break;
    case fTeChunked: flags_ |= kChunked; break;
    default: break;
  }
}

bool Parser::deliverField(MessageHandler& h, const char* p) {
  if (overHead(p)) return fail();
  if (wanted(name_.view())) h.OnField(name_.view(), value_.view());
  name_.clear();
  value_.clear();
  return true;
}

void Parser::messageDone(MessageHandler& h, const char* p) {
  state_ = sStart;
  if (!counting_) countFrom(p);  // after trailers the count goes on
  h.OnMessageComplete();
  if (upgrade_) stop_ = true;  // the rest of the stream is another protocol
}

bool Parser::headDone(MessageHandler& h, const char* p) {
  if (overHead(p)) return fail();
  if (flags_ & kTrailing) {
    messageDone(h, p);
    return true;
  }
  // A message cannot state both a transfer coding and a length.
  if (usesTransferEncoding_ && (flags_ & kHasLength)) return fail();
  if ((flags_ & kUpgradeField) && (flags_ & kConnectionUpgrade)) upgrade_ = type_ == Type::kRequest || status_ == 101;
  else upgrade_ = type_ == Type::kRequest && method_ == kConnect;
  if (h.OnHeadComplete()) flags_ |= kSkipBody;
  headBytes_ = 0;
  counting_ = false;
  const bool hasBody = (flags_ & kChunked) || (length_ > 0 && length_ != kNoLength);
  if (upgrade_ && ((type_ == Type::kRequest && method_ == kConnect) || (flags_ & kSkipBody) || !hasBody)) {
    messageDone(h, p);
  } else if (flags_ & kSkipBody) {
    messageDone(h, p);
  } else if (flags_ & kChunked) {
    state_ = sChunkSizeStart;
  } else if (usesTransferEncoding_) {
    // A request's length cannot be known unless chunked is its last coding; a response's runs to
    // the end of the stream.
    if (type_ == Type::kRequest) return fail();
    state_ = sBodyEof;
  } else if (length_ == 0) {
    messageDone(h, p);
  } else if (length_ != kNoLength) {
    state_ = sBodyIdentity;
  } else if (type_ == Type::kResponse && status_ / 100 != 1 && status_ != 204 && status_ != 304) {
    state_ = sBodyEof;
  } else {
    messageDone(h, p);
  }
  return true;
}

bool Parser::beginMessage(MessageHandler& h, char c) {
  flags_ = 0;
  usesTransferEncoding_ = false;
  length_ = kNoLength;
  if (type_ == Type::kResponse) {
    if (c != 'H') return fail();
  } else if (!kTables.methodStart[byte(c)]) {
    return fail();
  }
  h.OnMessageBegin();
  return true;
}

void Parser::Execute(MessageHandler& h, const char* data, size_t n) {
  if (failed_ || n == 0) return;
  stop_ = false;
  const char* p = data;
  const char* const end = data + n;
  if (counting_) headFrom_ = data;
  name_.resume(data);
  value_.resume(data);
  if (inTarget_) targetFrom_ = data;

  while (p < end && !failed_ && !stop_) {
    const char c = *p;
    switch (state_) {
      case sStart:
        if (c == '\r' || c == '\n') {
          ++p;
          break;
        }
        if (!beginMessage(h, c)) break;
        if (type_ == Type::kResponse) {
          if (end - p >= 9 && isDigit(p[5]) && p[6] == '.' && isDigit(p[7]) && p[8] == ' ') {
            state_ = sFirstStatus;  // the whole version at once
            p += 9;
            break;
          }
          index_ = 4;  // "TTP/", read leniently
          state_ = sVersionSkip;
          ++p;
        } else {
          methodLength_ = 0;
          state_ = sMethod;
        }
        break;

      case sMethod: {
        const char* q = p;
        const char* const stop = std::min(end, p + (kLongestMethod + 1 - methodLength_));
        while (q < stop && ((*q >= 'A' && *q <= 'Z') || *q == '-')) ++q;
        if (q < stop && *q == ' ') {
          if (!method(p, static_cast<size_t>(q - p))) break;
          state_ = sSpacesBeforeUrl;
          p = q + 1;
          break;
        }
        if (q < end) {
          fail();  // a byte no method has, or a name longer than any
          break;
        }
        // Split between calls: kept, and refused at once when no method begins so.
        std::memcpy(methodText_ + methodLength_, p, static_cast<size_t>(q - p));
        methodLength_ = static_cast<uint8_t>(methodLength_ + (q - p));
        if (!methodPrefix(std::string_view(methodText_, methodLength_))) fail();
        p = q;
        break;
      }

      case sSpacesBeforeUrl:
        if (c == ' ') {
          ++p;
          break;
        }
        inTarget_ = true;
        targetFrom_ = p;
        urlState_ = nextUrl(method_ == kConnect ? uServerStart : uStart, c);
        if (urlState_ == uDead) {
          fail();
          break;
        }
        state_ = sUrl;
        ++p;
        break;

      case sUrl: {
        const char* q = p;
        for (;;) {
          if (urlState_ == uPath) {
            q = plainPathEnd(q, end);
            while (q < end && kTables.url[byte(*q)]) ++q;
          } else if (urlState_ == uQuery) {
            while (q < end && (kTables.url[byte(*q)] || *q == '?')) ++q;
          }
          if (q == end) break;
          const char b = *q;
          if (b == ' ' || b == '\r' || b == '\n') {
            if (urlState_ < uServer) {
              fail();
              break;
            }
            h.OnTarget(std::string_view(targetFrom_, static_cast<size_t>(q - targetFrom_)));
            inTarget_ = false;
            state_ = b == ' ' ? sReqHttpStart : b == '\r' ? sReqLineLF : sFieldStart;  // no version: HTTP/0.9
            ++q;
            if (b == ' ' && wholeVersionLine(q, end)) {
              state_ = sFieldStart;  // the version and the line end at once
              q += 10;
            }
            break;
          }
          urlState_ = nextUrl(static_cast<Url>(urlState_), b);
          if (urlState_ == uDead) {
            fail();
            break;
          }
          ++q;
        }
        p = q;
        break;
      }

      case sReqHttpStart:
        if (c == ' ') {
          ++p;
          break;
        }
        if (wholeVersionLine(p, end)) {
          state_ = sFieldStart;  // the whole version and line end at once
          p += 10;
          break;
        }
        if (c == 'H') {
          index_ = 4;  // "TTP/", read leniently
        } else if (c == 'I' && method_ == kSource) {
          index_ = 3;  // "CE/"
        } else {
          fail();
          break;
        }
        state_ = sVersionSkip;
        ++p;
        break;

      case sVersionSkip:
        if (--index_ == 0) state_ = sMajor;
        ++p;
        break;

      case sMajor:
        if (!isDigit(c)) {
          fail();
          break;
        }
        state_ = sDot;
        ++p;
        break;

      case sDot:
        if (c != '.') {
          fail();
          break;
        }
        state_ = sMinor;
        ++p;
        break;

      case sMinor:
        if (!isDigit(c)) {
          fail();
          break;
        }
        state_ = type_ == Type::kRequest ? sReqEnd : sResEnd;
        ++p;
        break;

      case sReqEnd:
        if (c != '\r' && c != '\n') {
          fail();
          break;
        }
        state_ = c == '\r' ? sReqLineLF : sFieldStart;
        ++p;
        break;

      case sReqLineLF:
      case sValueLF:
        if (c != '\n') {
          fail();
          break;
        }
        state_ = state_ == sReqLineLF ? sFieldStart : sValueLws;
        ++p;
        break;

      case sResEnd:
        if (c != ' ') {
          fail();
          break;
        }
        state_ = sFirstStatus;
        ++p;
        break;

      case sFirstStatus:
        if (c == ' ') {
          ++p;
          break;
        }
        if (end - p >= 4 && isDigit(c) && isDigit(p[1]) && isDigit(p[2]) && p[3] == ' ') {
          status_ = (c - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');  // the whole code at once
          state_ = sReason;
          p += 4;
          break;
        }
        if (!isDigit(c)) {
          fail();
          break;
        }
        status_ = c - '0';
        state_ = sStatus;
        ++p;
        break;

      case sStatus:
        if (isDigit(c)) {
          status_ = status_ * 10 + (c - '0');
          if (status_ > 999) fail();
        } else if (c == ' ') {
          state_ = sReason;
        } else if (c == '\r' || c == '\n') {
          state_ = c == '\r' ? sResLineAny : sFieldStart;
        } else {
          fail();
        }
        ++p;
        break;

      case sReason: {
        const char* q = p;
        while (q < end && *q != '\r' && *q != '\n') ++q;
        if (end - q >= 2 && *q == '\r') {
          state_ = sFieldStart;  // the byte after the CR taken with it
          q += 2;
        } else if (q < end) {
          state_ = *q++ == '\r' ? sResLineAny : sFieldStart;
        }
        p = q;
        break;
      }

      case sResLineAny:  // the byte after a status line's CR, whatever it is
      case sValueDiscardWsAny:
        state_ = state_ == sResLineAny ? sFieldStart : sValueDiscardLws;
        ++p;
        break;

      case sFieldStart: {
        // Field lines mostly come whole and plain.
        fieldLines(h, p, end);
        if (failed_ || p == end) break;
        const char b = *p;
        if (b == '\r' && end - p >= 2) {
          p += 2;  // the byte after the CR taken with it
          headDone(h, p);
          break;
        }
        if (b == '\r') {
          state_ = sHeadCR;
          ++p;
          break;
        }
        if (b == '\n') {
          ++p;
          headDone(h, p);
          break;
        }
        if (!kTables.token[byte(b)]) {
          fail();
          break;
        }
        name_.clear();
        value_.clear();
        name_.open(p);
        state_ = sFieldName;
        ++p;
        break;
      }

      case sHeadCR:  // the byte after the CR that ends a head, whatever it is
        ++p;
        headDone(h, p);
        break;

      case sFieldName: {
        const char* q = p;
        while (q < end && kTables.token[byte(*q)]) ++q;
        p = q;
        if (q == end) break;
        if (*q != ':') {
          fail();
          break;
        }
        name_.close(q);
        fieldNamed(name_.view(), name_.cutNonSpace());
        state_ = sValueDiscardWs;
        ++p;
        break;
      }

      case sValueDiscardWs:
        if (c == ' ' || c == '\t') {
          ++p;
        } else if (c == '\r' || c == '\n') {
          state_ = c == '\r' ? sValueDiscardWsAny : sValueDiscardLws;
          ++p;
        } else {
          value_.open(p);
          if (!valueStart(c)) break;
          state_ = sValue;
          ++p;
        }
        break;

      case sValueDiscardLws:
        if (c == ' ' || c == '\t') {
          state_ = sValueDiscardWs;
          ++p;
          break;
        }
        // The value is empty.
        if (field_ == fContentLength) {
          fail();
          break;
        }
        fieldFlags();
        if (deliverField(h, p)) state_ = sFieldStart;
        break;

      case sValue: {
        const char* q = p;
        if (field_ == fGeneral) {
          q = valueEnd(q, end);
        } else {
          while (q < end && kTables.value[byte(*q)] && valueByte(*q)) ++q;
          if (failed_) break;
        }
        p = q;
        if (q == end) break;
        if (*q != '\r' && *q != '\n') {
          fail();
          break;
        }
        value_.close(q);
        state_ = *q == '\r' ? sValueLF : sValueLws;
        ++p;
        break;
      }

      case sValueLws:
        if (c == ' ' || c == '\t') {
          // A folded line: its value goes on, the spaces that open the line with it.
          if (field_ == fContentLengthNum) field_ = fContentLengthWs;
          value_.open(p);
          valueStart(c);
          state_ = sValue;
          ++p;
          break;
        }
        fieldFlags();
        if (deliverField(h, p)) state_ = sFieldStart;
        break;

      case sChunkSizeStart: {
        const int8_t v = kTables.hex[byte(c)];
        if (v < 0) {
          fail();
          break;
        }
        length_ = static_cast<uint64_t>(v);
        state_ = sChunkSize;
        ++p;
        break;
      }

      case sChunkSize: {
        const int8_t v = kTables.hex[byte(c)];
        if (c == '\r') {
          state_ = sChunkSizeAny;
        } else if (v >= 0) {
          if ((UINT64_MAX - 16) / 16 < length_) {
            fail();
            break;
          }
          length_ = length_ * 16 + static_cast<uint64_t>(v);
        } else if (c == ';' || c == ' ') {
          state_ = sChunkParams;
        } else {
          fail();
          break;
        }
        ++p;
        break;
      }

      case sChunkParams: {
        const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
        if (cr == nullptr) {
          p = end;
          break;
        }
        state_ = sChunkSizeAny;
        p = cr + 1;
        break;
      }

      case sChunkSizeAny:  // the byte after a chunk line's CR, whatever it is
        ++p;
        headBytes_ = 0;
        if (length_ == 0) {
          // The last chunk: trailer fields follow, read like a head.
          flags_ |= kTrailing;
          state_ = sFieldStart;
          countFrom(p);
        } else {
          state_ = sChunkData;
        }
        break;

      case sChunkData:
      case sBodyIdentity: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length_, static_cast<uint64_t>(end - p)));
        h.OnBody(std::string_view(p, take));
        length_ -= take;
        p += take;
        if (length_ == 0) {
          if (state_ == sChunkData) state_ = sChunkDataAny;
          else messageDone(h, p);
        }
        break;
      }

      case sChunkDataAny:  // the two bytes after a chunk's data, whatever they are
        state_ = sChunkDataAny2;
        ++p;
        break;

      case sChunkDataAny2:
        state_ = sChunkSizeStart;
        ++p;
        break;

      case sBodyEof:
        h.OnBody(std::string_view(p, static_cast<size_t>(end - p)));
        p = end;
        break;
    }
  }
  if (failed_ || stop_) return;
  if (inTarget_) {
    h.OnTarget(std::string_view(targetFrom_, static_cast<size_t>(end - targetFrom_)));
    targetFrom_ = nullptr;
  }
  name_.keep(end);
  value_.keep(end);
  if (counting_) {
    if (overHead(end)) {
      fail();
      return;
    }
    headBytes_ += static_cast<size_t>(end - headFrom_);
  }
}

void Parser::Finish(MessageHandler& h) {
  if (failed_) return;
  if (state_ == sBodyEof) {
    h.OnMessageComplete();  // stays in the body: the stream has nothing more
  } else if (state_ != sStart) {
    failed_ = true;
  }
}

}  // namespace qz::http
