#pragma once
// The same bytes, cut into the same pieces, read by http::Parser and by the HTTP parser library it
// replaced: what each reports (messages, targets, fields, heads, bodies, failure, upgrade, the
// framing's counts between pieces) written down as one transcript per parser, to compare.
#include <http_parser.h>

#include <algorithm>
#include <climits>
#include <span>
#include <string>
#include <string_view>

#include "http/parser.h"

namespace qz::http::testing {

constexpr size_t kMaxName = 64, kMaxValue = 8192;

// Answers to HEAD are told apart by the test's rule: a status ending in 7 has no body.
inline bool SkipsBody(bool request, int status) { return !request && status % 10 == 7; }

// Writes the events down; bodies run together, whatever pieces they come in.
class Transcript {
 public:
  void Event(std::string_view what) {
    text_ += what;
    text_ += '\n';
  }
  void Body(std::string_view piece) {
    if (!inBody_) text_ += "body:";
    inBody_ = true;
    text_ += piece;
  }
  void Mark() { kept_ = text_.size(); }  // what is written so far stands, whatever fails later
  // A failure: what the failing piece reported of the message it failed in is dropped, since one
  // parser may notice a few bytes later than the other.
  void Fail(size_t piece) {
    text_.resize(std::max(kept_, pieceStart_));
    Event("failed in piece " + std::to_string(piece));
  }
  void Piece() {
    end();
    pieceStart_ = text_.size();
  }
  void end() {
    if (inBody_) text_ += '\n';
    inBody_ = false;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  size_t kept_ = 0, pieceStart_ = 0;
  bool inBody_ = false;
};

inline std::string HeadEvent(int method, int status, uint64_t length, bool chunked, bool upgrade) {
  return "head method=" + std::to_string(method) + " status=" + std::to_string(status) +
         " length=" + std::to_string(length) + " chunked=" + std::to_string(chunked) +
         " upgrade=" + std::to_string(upgrade);
}

class NewReader : public MessageHandler {
 public:
  explicit NewReader(bool request)
      : request_(request), parser_(request ? Parser::Type::kRequest : Parser::Type::kResponse, kMaxName, kMaxValue) {}

  std::string Read(std::string_view data, std::span<const size_t> cuts) {
    size_t from = 0, piece = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to = i < cuts.size() ? cuts[i] : data.size();
      t_.Piece();
      if (!parser_.upgrade()) parser_.Execute(*this, data.data() + from, to - from);
      t_.end();
      if (parser_.failed()) {
        t_.Fail(piece);
        return t_.text();
      }
      t_.Event("after piece: length=" + std::to_string(parser_.contentLength()) +
               " upgrade=" + std::to_string(parser_.upgrade()));
      t_.Mark();
      from = to;
      ++piece;
    }
    if (!parser_.upgrade()) parser_.Finish(*this);
    t_.end();
    t_.Event(parser_.failed() ? "end failed" : "end");
    return t_.text();
  }

  // Fields are written down with the next event (as the library's users learn that a field is
  // complete only when the next begins), not between pieces.
  void OnMessageBegin() override {
    fields();
    t_.Event("begin");
    target_.clear();
  }
  void OnTarget(std::string_view piece) override { target_ += piece; }
  void OnField(std::string_view name, std::string_view value) override {
    fields_ += "field [" + std::string(name) + "] [" + std::string(value) + "]\n";
  }
  bool OnHeadComplete() override {
    fields();
    if (request_) t_.Event("target [" + target_ + "]");
    t_.Event(HeadEvent(request_ ? parser_.method() : 0, request_ ? 0 : parser_.status(), parser_.contentLength(),
                       parser_.chunked(), parser_.upgrade()));
    return SkipsBody(request_, parser_.status());
  }
  void OnBody(std::string_view piece) override { t_.Body(piece); }
  void OnMessageComplete() override {
    fields();
    t_.Event("complete");
    t_.Mark();
  }

 private:
  void fields() {
    t_.end();
    if (!fields_.empty()) t_.Event(std::string_view(fields_).substr(0, fields_.size() - 1));
    fields_.clear();
  }

  bool request_;
  Parser parser_;
  Transcript t_;
  std::string target_, fields_;
};

// The library, with its fields gathered from their pieces the way its users gather them.
class OldReader {
 public:
  explicit OldReader(bool request) : request_(request) {
    http_parser_init(&parser_, request ? HTTP_REQUEST : HTTP_RESPONSE);
    parser_.data = this;
    http_parser_settings_init(&settings_);
    settings_.on_message_begin = [](http_parser* p) { return self(p).begin(); };
    settings_.on_url = [](http_parser* p, const char* at, size_t n) {
      self(p).target_.append(at, n);
      return 0;
    };
    settings_.on_header_field = [](http_parser* p, const char* at, size_t n) { return self(p).name(at, n); };
    settings_.on_header_value = [](http_parser* p, const char* at, size_t n) { return self(p).value(at, n); };
    settings_.on_headers_complete = [](http_parser* p) { return self(p).head(); };
    settings_.on_body = [](http_parser* p, const char* at, size_t n) {
      self(p).t_.Body(std::string_view(at, n));
      return 0;
    };
    settings_.on_message_complete = [](http_parser* p) { return self(p).complete(); };
  }

  std::string Read(std::string_view data, std::span<const size_t> cuts) {
    size_t from = 0, piece = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to = i < cuts.size() ? cuts[i] : data.size();
      t_.Piece();
      // Bytes after an upgrade belong to another protocol: the parser's users stop there.
      if (!parser_.upgrade && to > from) http_parser_execute(&parser_, &settings_, data.data() + from, to - from);
      t_.end();
      if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
        t_.Fail(piece);
        return t_.text();
      }
      t_.Event("after piece: length=" + std::to_string(parser_.content_length) +
               " upgrade=" + std::to_string(parser_.upgrade));
      t_.Mark();
      from = to;
      ++piece;
    }
    if (!parser_.upgrade) http_parser_execute(&parser_, &settings_, nullptr, 0);
    t_.end();
    t_.Event(HTTP_PARSER_ERRNO(&parser_) != HPE_OK ? "end failed" : "end");
    return t_.text();
  }

 private:
  static OldReader& self(http_parser* p) { return *static_cast<OldReader*>(p->data); }

  int begin() {
    field(true);
    t_.Event("begin");
    target_.clear();
    return 0;
  }
  // The field read so far is complete; with `flush`, the fields are written down.
  void field(bool flush) {
    if (inValue_) fields_ += "field [" + name_.substr(0, kMaxName) + "] [" + value_.substr(0, kMaxValue) + "]\n";
    inValue_ = false;
    name_.clear();
    value_.clear();
    if (!flush) return;
    t_.end();
    if (!fields_.empty()) t_.Event(std::string_view(fields_).substr(0, fields_.size() - 1));
    fields_.clear();
  }
  int name(const char* at, size_t n) {
    if (inValue_) field(false);
    name_.append(at, n);
    return 0;
  }
  int value(const char* at, size_t n) {
    inValue_ = true;
    value_.append(at, n);
    return 0;
  }
  int head() {
    field(true);
    if (request_) t_.Event("target [" + target_ + "]");
    t_.Event(HeadEvent(request_ ? parser_.method : 0, request_ ? 0 : parser_.status_code, parser_.content_length,
                       (parser_.flags & F_CHUNKED) != 0, parser_.upgrade));
    return SkipsBody(request_, parser_.status_code) ? 1 : 0;
  }
  int complete() {
    field(true);  // the last trailer field too
    t_.Event("complete");
    t_.Mark();
    return 0;
  }

  bool request_;
  http_parser parser_{};
  http_parser_settings settings_{};
  Transcript t_;
  std::string target_, name_, value_, fields_;
  bool inValue_ = false;
};

}  // namespace qz::http::testing
