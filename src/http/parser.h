#pragma once
// An incremental HTTP/1 message parser: request and status lines, head fields, bodies of stated
// length, chunked bodies and bodies that run to the end of the stream.
//
// It reads each piece of a byte stream as it comes and keeps its state between pieces, so a head
// may be split anywhere. It scans runs of bytes with tables rather than stepping a state machine
// per byte, and hands on whole head fields: as views of the bytes given to the call that completes
// them, or, for the few that span calls or lines, as bounded copies it keeps. It accepts and refuses
// what the common lenient HTTP/1 parsers do: bare LF line ends, any byte after a CR that ends a
// status line, a chunk line or a head, folded field values, a message of another protocol after a
// CONNECT or an upgrade.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::http {

class FieldSet;

// The request methods, numbered as HTTP/1 parsers commonly number them.
enum Method : int {
  kDelete,
  kGet,
  kHead,
  kPost,
  kPut,
  kConnect,
  kOptions,
  kTrace,
  kCopy,
  kLock,
  kMkcol,
  kMove,
  kPropfind,
  kProppatch,
  kSearch,
  kUnlock,
  kBind,
  kRebind,
  kUnbind,
  kAcl,
  kReport,
  kMkactivity,
  kCheckout,
  kMerge,
  kMsearch,
  kNotify,
  kSubscribe,
  kUnsubscribe,
  kPatch,
  kPurge,
  kMkcalendar,
  kLink,
  kUnlink,
  kSource,
  kMethodCount
};

// The request method's name ("GET", "POST", ...); "<unknown>" for a number that names none.
std::string_view MethodName(int method);

// What a parser hands on while it reads messages.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // The first byte of a message (after any blank lines).
  virtual void OnMessageBegin() = 0;
  // A piece of a request's target; a target split between calls comes in several pieces.
  virtual void OnTarget(std::string_view piece) = 0;
  // A head field (or a trailer field after a chunked body): the name as sent and the value without
  // the spaces before it, folded lines joined; both cut to the parser's limits.
  virtual void OnField(std::string_view name, std::string_view value) = 0;
  // The head is complete (method, status and framing are known). Answers true when the message has
  // no body whatever its head says (the answer to a HEAD request).
  virtual bool OnHeadComplete() = 0;
  // A piece of the body, chunk framing removed.
  virtual void OnBody(std::string_view piece) = 0;
  virtual void OnMessageComplete() = 0;
};

class Parser {
 public:
  enum class Type { kRequest, kResponse };
  static constexpr uint64_t kNoLength = UINT64_MAX;
  // Longest head (lines and fields, and blank lines before it) accepted.
  static constexpr size_t kMaxHead = 80 * 1024;

  // Field names and values are handed on cut to `maxName` and `maxValue` bytes.
  Parser(Type type, size_t maxName, size_t maxValue);

  // Back to the start of a stream, failure and upgrade forgotten.
  void Reset();
  // From now on only the head fields that `fields` names are handed on (all of them while it is
  // null): a handler wants a few, and the others cost no call. The set outlives its use here.
  void SetFields(const FieldSet* fields) { fields_ = fields; }
  // Reads the next bytes of the stream. Stops at bytes that are not HTTP (failed() from then on,
  // until Reset) and after the message that hands the connection to another protocol.
  void Execute(MessageHandler& handler, const char* data, size_t n);
  // The stream ended: a body that runs to the end of the stream is complete (the parser stays
  // there); a message cut anywhere else fails.
  void Finish(MessageHandler& handler);

  bool failed() const { return failed_; }
  // The last head handed the connection to another protocol (CONNECT, or an upgrade agreed on).
  bool upgrade() const { return upgrade_; }
  int method() const { return method_; }
  int status() const { return status_; }
  // The stated Content-Length, kNoLength without one; while a body is read, the bytes of it (or of
  // the current chunk) still to come.
  uint64_t contentLength() const { return length_; }
  bool chunked() const { return (flags_ & kChunked) != 0; }
  // Body bytes that may be stepped over without leaving the message or the chunk: kNoLength for a
  // body that runs to the end of the stream, 0 outside a body's data.
  uint64_t bodyAhead() const;
  // The next `n` bytes of the stream, fewer than bodyAhead(), were handed on as body by the caller
  // itself: they are counted as if Execute had read them.
  void BodyTaken(uint64_t n);

 private:
  enum State : uint8_t;
  enum FieldKind : uint8_t;
  // flags_: what the head said.
  static constexpr uint8_t kChunked = 1, kConnectionUpgrade = 2, kTrailing = 4, kUpgradeField = 8, kSkipBody = 16,
                           kHasLength = 32;

  // Text of the head that may span calls: a view of the current bytes while it lies within them, a
  // bounded copy once it does not (or once it has more than one piece, a folded value's lines).
  class Text {
   public:
    explicit Text(size_t limit) : limit_(limit) {}
    void clear();
    void open(const char* p) {
      from_ = p;
      open_ = true;
    }
    void close(const char* p);  // the piece opened ends before p
    // The call's bytes end at `end`: copy what lies in them (most calls end outside a field).
    void keep(const char* end) {
      if (open_ || hasView_) keepAll(end);
    }
    void resume(const char* data) {
      if (open_) from_ = data;
    }
    std::string_view view() const;  // cut to the limit
    size_t limit() const { return limit_; }
    bool cutNonSpace() const;  // what was cut off is not all spaces

   private:
    void keepAll(const char* end);
    void keepView();
    void append(const char* at, size_t n);
    size_t limit_;
    std::string copy_;
    std::string_view view_;
    bool copied_ = false, open_ = false, hasView_ = false, cutNonSpace_ = false;
    const char* from_ = nullptr;
  };

  bool beginMessage(MessageHandler& h, char c);
  bool method(const char* p, size_t n);
  // What the field named so means to the framing, in field_.
  void fieldNamed(std::string_view name, bool cutNonSpace);
  void framingField(std::string_view name, bool cutNonSpace);  // a name of a length that may matter
  void fieldLines(MessageHandler& h, const char*& p, const char* end);
  // The digits of a Content-Length value from `v` on, read in one go as far as they cannot
  // overflow; valueByte reads on from where they stop.
  const char* lengthDigits(const char* v, const char* end);
  bool valueStart(char c);
  bool valueByte(char c);
  void fieldFlags();
  bool wanted(std::string_view name) const;
  bool deliverField(MessageHandler& h, const char* p);
  bool headDone(MessageHandler& h, const char* p);
  void messageDone(MessageHandler& h, const char* p);
  bool overHead(const char* p) const;
  void countFrom(const char* p);
  bool fail();

  Type type_;
  State state_;
  uint8_t flags_ = 0;
  FieldKind field_;    // what the field being read means to the framing, and its value's progress
  uint8_t index_ = 0;  // bytes of a keyword matched, or of a version still to skip
  bool usesTransferEncoding_ = false;
  bool upgrade_ = false;
  bool failed_ = false;
  bool stop_ = false;     // the call stops here: another protocol follows
  bool counting_ = true;  // head bytes are counted
  int method_ = 0;
  int status_ = 0;
  uint64_t length_ = kNoLength;
  size_t headBytes_ = 0;
  const char* headFrom_ = nullptr;  // counting of this call's head bytes starts here
  char methodText_[12] = {};
  uint8_t methodLength_ = 0;
  uint8_t urlState_ = 0;
  bool inTarget_ = false;
  const char* targetFrom_ = nullptr;
  Text name_, value_;
  const FieldSet* fields_ = nullptr;
};

}  // namespace qz::http
