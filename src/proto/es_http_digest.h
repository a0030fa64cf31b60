#pragma once
// What an Elasticsearch HTTP request is, read from its method, path and JSON body: the kind of
// operation, the index it addresses, and the digest that names its family (literals replaced by
// "?", structure kept).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qz::proto::eshttp {

// The endpoint of a request path: views into the target or into static texts, valid as long as
// the target is.
// The segments of a target's path ("/logs/_doc/1": "logs", "_doc", "1"), at most 16.
struct PathSegments {
  std::array<std::string_view, 16> s;
  size_t n = 0;
};
struct Endpoint {
  std::string_view action;  // "query", "execute" or "command"
  std::string_view kind;    // the endpoint, e.g. "_search", "_doc", "_cluster", "root" for "/"
  std::string_view index;   // index or index pattern of the path, "" for cluster-wide calls
  PathSegments path;        // what the endpoint was read from, which the target's digest reads again
};
Endpoint ClassifyEndpoint(std::string_view method, std::string_view target);

// A text bounded to `limit` bytes: appends stop once the limit is reached and mark it truncated.
class BoundedText {
 public:
  BoundedText(std::string& out, size_t limit) : out_(out), limit_(limit) {}
  void append(std::string_view s) {
    if (truncated_) return;
    if (s.size() <= room()) {
      out_.append(s);
    } else {
      appendCut(s);
    }
  }
  void append(char c) {
    if (room() > 0) {
      out_.push_back(c);
    } else {
      truncated_ = true;
    }
  }
  bool full() const { return truncated_; }
  // Bytes that still fit.
  size_t room() const { return truncated_ || out_.size() >= limit_ ? 0 : limit_ - out_.size(); }
  bool truncated() const { return truncated_; }
  // A point to come back to: what was appended after it is taken back by `rewind`.
  struct Mark {
    size_t size;
    bool truncated;
  };
  Mark mark() const { return {out_.size(), truncated_}; }
  void rewind(Mark m) {
    out_.resize(m.size);
    truncated_ = m.truncated;
  }

 private:
  void appendCut(std::string_view s);

  std::string& out_;
  size_t limit_;
  bool truncated_ = false;
};

// Appends the method and the request target with document ids, other path literals and
// parameter values replaced by "?": "GET /logs/_doc/?".
void DigestTarget(std::string_view method, std::string_view target, const Endpoint& ep, BoundedText& out);

// Appends the structure of a JSON (or newline-delimited JSON) body: keys and nesting kept, every
// literal "?", arrays of literals "[?]", repeated documents of a stream once. A body that is not
// JSON gives "?". `body` must have simdjson's padding allocated behind its end (see PadForJson).
void DigestJsonBody(std::string_view body, BoundedText& out);
// The same digest, always from simdjson's parse of the body: what DigestJsonBody must agree with.
void DigestJsonBodyParsed(std::string_view body, BoundedText& out);

// The index the first action of a bulk or multi-search body names ("_index" of a bulk action,
// "index" of a search header, a list joined by commas), or "". `body` is padded as above.
std::string FirstActionIndex(std::string_view body);
// The same index, always from simdjson's parse of the line: what FirstActionIndex must agree with.
std::string FirstActionIndexParsed(std::string_view body);

// Makes room behind the text's end for the JSON parser's padding, keeping its contents.
void PadForJson(std::string& s);

// What a response body says: the hit total of a search, the error type of a failure. The body
// may be only the first part of the answer: what it states before it ends counts.
struct ResponseFacts {
  uint64_t hits = 0;
  std::string errorType;
};
ResponseFacts ReadResponseBody(std::string_view body);

}  // namespace qz::proto::eshttp
