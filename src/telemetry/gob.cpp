#include "telemetry/gob.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qz::telemetry::gob {

using runtime::Error;
using runtime::Result;

// ---- types ----

namespace detail {

Type LeafType(Kind kind, std::string name, uint8_t size) {
  Type t;
  t.kind = kind;
  t.name = std::move(name);
  t.size = size;
  return t;
}

Type SliceType(const Type& elem, const SliceOps* ops) {
  Type t;
  t.kind = Kind::Slice;
  t.name = "[]" + elem.QualifiedName();
  t.elem = &elem;
  t.slice = ops;
  return t;
}

Type MapType(const Type& key, const Type& elem, const MapOps* ops) {
  Type t;
  t.kind = Kind::Map;
  t.name = "map[" + key.QualifiedName() + "]" + elem.QualifiedName();
  t.key = &key;
  t.elem = &elem;
  t.map = ops;
  return t;
}

Type OptionalType(const Type& elem, const OptionalOps* ops) {
  Type t;
  t.kind = Kind::Optional;
  t.name = "*" + elem.QualifiedName();
  t.elem = &elem;
  t.optional = ops;
  return t;
}

}  // namespace detail

Type Type::Struct(std::string name, std::initializer_list<FieldDesc> fields, std::string package) {
  Type t;
  t.kind = Kind::Struct;
  t.pkgName = package.empty() ? name : package + "." + name;
  t.name = std::move(name);
  t.fields = fields;
  return t;
}

const Type& BytesType() {
  static const Type t = detail::LeafType(Kind::Bytes, "[]uint8", 0);
  return t;
}

const Type& InterfaceType() {
  static const Type t = detail::LeafType(Kind::Interface, "interface {}", 0);
  return t;
}

// The records of the type descriptions, with the field names of Go's own declarations.
template <>
struct Record<wire::CommonType> {
  static const Type& Get() {
    static const Type t =
        Type::Struct("CommonType", {Field("Name", &wire::CommonType::Name), Field("Id", &wire::CommonType::Id)}, "gob");
    return t;
  }
};
template <>
struct Record<wire::ArrayType> {
  static const Type& Get() {
    static const Type t = Type::Struct("arrayType",
                                       {Field("CommonType", &wire::ArrayType::Common),
                                        Field("Elem", &wire::ArrayType::Elem), Field("Len", &wire::ArrayType::Len)},
                                       "gob");
    return t;
  }
};
template <>
struct Record<wire::SliceType> {
  static const Type& Get() {
    static const Type t = Type::Struct(
        "sliceType", {Field("CommonType", &wire::SliceType::Common), Field("Elem", &wire::SliceType::Elem)}, "gob");
    return t;
  }
};
template <>
struct Record<wire::FieldType> {
  static const Type& Get() {
    static const Type t =
        Type::Struct("fieldType", {Field("Name", &wire::FieldType::Name), Field("Id", &wire::FieldType::Id)}, "gob");
    return t;
  }
};
template <>
struct Record<wire::StructType> {
  static const Type& Get() {
    static const Type t =
        Type::Struct("structType",
                     {Field("CommonType", &wire::StructType::Common), Field("Field", &wire::StructType::Field)}, "gob");
    return t;
  }
};
template <>
struct Record<wire::MapType> {
  static const Type& Get() {
    static const Type t = Type::Struct("mapType",
                                       {Field("CommonType", &wire::MapType::Common), Field("Key", &wire::MapType::Key),
                                        Field("Elem", &wire::MapType::Elem)},
                                       "gob");
    return t;
  }
};
template <>
struct Record<wire::GobEncoderType> {
  static const Type& Get() {
    static const Type t = Type::Struct("gobEncoderType", {Field("CommonType", &wire::GobEncoderType::Common)}, "gob");
    return t;
  }
};
template <>
struct Record<wire::WireType> {
  static const Type& Get() {
    using W = wire::WireType;
    static const Type t =
        Type::Struct("wireType",
                     {Field("ArrayT", &W::ArrayT), Field("SliceT", &W::SliceT), Field("StructT", &W::StructT),
                      Field("MapT", &W::MapT), Field("GobEncoderT", &W::GobEncoderT),
                      Field("BinaryMarshalerT", &W::BinaryMarshalerT), Field("TextMarshalerT", &W::TextMarshalerT)},
                     "gob");
    return t;
  }
};

namespace {

TypeId BuiltinId(const Type& t) {
  switch (t.kind) {
    case Kind::Bool: return kBool;
    case Kind::Int: return kInt;
    case Kind::Uint: return kUint;
    case Kind::Float: return kFloat;
    case Kind::Bytes: return kBytes;
    case Kind::String: return kString;
    case Kind::Interface: return kInterface;
    default: return 0;
  }
}

const Type& Base(const Type& t) { return t.kind == Kind::Optional ? Base(*t.elem) : t; }

}  // namespace

TypeId TypeIds::Find(const Type& t) const {
  const Type& b = Base(t);
  if (TypeId id = BuiltinId(b)) return id;
  for (const auto& [type, id] : ids_)
    if (type == &b) return id;
  return 0;
}

TypeId TypeIds::Assign(const Type& t) {
  const Type& b = Base(t);
  if (TypeId id = Find(b)) return id;
  switch (b.kind) {
    case Kind::Struct:
      // A record takes its id before its fields' types do.
      ids_.emplace_back(&b, ++next_);
      for (const auto& f : b.fields) Assign(*f.type);
      break;
    case Kind::Slice:
      // Slices and maps take theirs after their element types.
      Assign(*b.elem);
      if (!Find(b)) ids_.emplace_back(&b, ++next_);
      break;
    case Kind::Map:
      Assign(*b.key);
      Assign(*b.elem);
      if (!Find(b)) ids_.emplace_back(&b, ++next_);
      break;
    default: break;
  }
  return Find(b);
}

wire::WireType TypeIds::Describe(const Type& t) const {
  wire::WireType w;
  wire::CommonType common{t.name, Find(t)};
  switch (t.kind) {
    case Kind::Struct: {
      wire::StructType st{std::move(common), {}};
      for (const auto& f : t.fields) st.Field.push_back(wire::FieldType{f.name, Find(*f.type)});
      w.StructT = std::move(st);
      break;
    }
    case Kind::Slice: w.SliceT = wire::SliceType{std::move(common), Find(*t.elem)}; break;
    case Kind::Map: w.MapT = wire::MapType{std::move(common), Find(*t.key), Find(*t.elem)}; break;
    default: break;
  }
  return w;
}

namespace {

// The descriptions of the description records themselves, which both sides know beforehand
// (ids 16 to 24, given in the same order as by the reference implementation).
const std::unordered_map<TypeId, wire::WireType>& BuiltinTypes() {
  static const auto types = [] {
    TypeIds ids(15);
    ids.Assign(TypeOf<wire::WireType>());
    std::unordered_map<TypeId, wire::WireType> m;
    for (const auto& [t, id] : ids.Assigned()) m.emplace(id, ids.Describe(*t));
    return m;
  }();
  return types;
}

// ---- primitives ----

void PutUint(std::string& b, uint64_t x) {
  if (x < 0x80) {
    b.push_back(static_cast<char>(x));
    return;
  }
  int n = (64 - __builtin_clzll(x) + 7) / 8;
  char tmp[9];
  tmp[0] = static_cast<char>(256 - n);
  for (int i = 0; i < n; ++i) tmp[1 + i] = static_cast<char>(x >> (8 * (n - 1 - i)));
  b.append(tmp, n + 1);
}

void PutInt(std::string& b, int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  PutUint(b, u);
}

uint64_t FloatBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return __builtin_bswap64(bits);
}

uint64_t LoadUnsigned(const void* v, int size) {
  switch (size) {
    case 1: {
      uint8_t x;
      std::memcpy(&x, v, 1);
      return x;
    }
    case 2: {
      uint16_t x;
      std::memcpy(&x, v, 2);
      return x;
    }
    case 4: {
      uint32_t x;
      std::memcpy(&x, v, 4);
      return x;
    }
    default: {
      uint64_t x;
      std::memcpy(&x, v, 8);
      return x;
    }
  }
}

int64_t LoadSigned(const void* v, int size) {
  switch (size) {
    case 1: {
      int8_t x;
      std::memcpy(&x, v, 1);
      return x;
    }
    case 2: {
      int16_t x;
      std::memcpy(&x, v, 2);
      return x;
    }
    case 4: {
      int32_t x;
      std::memcpy(&x, v, 4);
      return x;
    }
    default: {
      int64_t x;
      std::memcpy(&x, v, 8);
      return x;
    }
  }
}

template <class T>
void Store(void* v, T x, int size) {
  switch (size) {
    case 1: {
      auto y = static_cast<std::conditional_t<std::is_signed_v<T>, int8_t, uint8_t>>(x);
      std::memcpy(v, &y, 1);
      break;
    }
    case 2: {
      auto y = static_cast<std::conditional_t<std::is_signed_v<T>, int16_t, uint16_t>>(x);
      std::memcpy(v, &y, 2);
      break;
    }
    case 4: {
      auto y = static_cast<std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>>(x);
      std::memcpy(v, &y, 4);
      break;
    }
    default: std::memcpy(v, &x, 8); break;
  }
}

bool IsZero(const Type& t, const void* v) {
  switch (t.kind) {
    case Kind::Bool:
    case Kind::Uint:
    case Kind::Int: return LoadUnsigned(v, t.size) == 0;
    case Kind::Float: return *static_cast<const double*>(v) == 0;  // -0 too, as Go compares
    case Kind::Bytes:
    case Kind::String: return static_cast<const std::string*>(v)->empty();
    case Kind::Slice: return t.slice->size(v) == 0;
    case Kind::Map: return t.map->size(v) == 0;
    case Kind::Optional: return t.optional->get(v) == nullptr;
    case Kind::Struct: return false;  // records are always sent, even when empty
    case Kind::Interface: return true;
  }
  return true;
}

void Reset(const Type& t, void* v) {
  switch (t.kind) {
    case Kind::Bool:
    case Kind::Uint:
    case Kind::Int:
    case Kind::Float: std::memset(v, 0, t.size); break;
    case Kind::Bytes:
    case Kind::String: static_cast<std::string*>(v)->clear(); break;
    case Kind::Slice: t.slice->clear(v); break;
    case Kind::Map: t.map->clear(v); break;
    case Kind::Optional: t.optional->reset(v); break;
    case Kind::Struct:
      for (const auto& f : t.fields)
        if (f.offset != FieldDesc::kNoStorage) Reset(*f.type, static_cast<char*>(v) + f.offset);
      break;
    case Kind::Interface: break;
  }
}

}  // namespace

// ---- encoder ----

Encoder::Encoder() = default;

bool Encoder::isSent(const Type& t) const { return std::find(sent_.begin(), sent_.end(), &t) != sent_.end(); }

Result<std::string_view> Encoder::EncodeValue(const Type& t, const void* rec) {
  if (t.kind != Kind::Struct) return Error("gob: only records are encoded, not " + t.name);
  out_.clear();
  err_ = Error();
  size_t sentBefore = sent_.size();
  TypeId id = ids_.Assign(t);
  sendType(t);
  msg_.clear();
  PutInt(msg_, id);
  encodeStruct(t, static_cast<const char*>(rec));
  writeMessage();
  if (err_) {
    // Nothing of this call goes out, so the types it would have described stay unsent.
    sent_.resize(sentBefore);
    return err_;
  }
  return std::string_view(out_);
}

void Encoder::writeMessage() {
  if (msg_.size() > kMaxMessage) {
    if (!err_) err_ = Error("gob: encoder: message too big");
    return;
  }
  PutUint(out_, msg_.size());
  out_.append(msg_);
}

// Describes t and the types inside it that the peer has not seen, in the order Go sends them: a
// type's own description, then those of its fields' (or elements') types.
void Encoder::sendType(const Type& t) {
  const Type& b = Base(t);
  if (b.kind != Kind::Struct && b.kind != Kind::Slice && b.kind != Kind::Map) return;
  if (isSent(b)) return;
  sent_.push_back(&b);
  wire::WireType desc = ids_.Describe(b);
  msg_.clear();
  PutInt(msg_, -ids_.Find(b));
  encodeStruct(TypeOf<wire::WireType>(), reinterpret_cast<const char*>(&desc));
  writeMessage();
  switch (b.kind) {
    case Kind::Struct:
      for (const auto& f : b.fields) sendType(*f.type);
      break;
    case Kind::Slice: sendType(*b.elem); break;
    case Kind::Map:
      sendType(*b.key);
      sendType(*b.elem);
      break;
    default: break;
  }
}

void Encoder::encodeStruct(const Type& t, const char* rec) {
  int64_t last = -1;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const FieldDesc& f = t.fields[i];
    if (f.offset == FieldDesc::kNoStorage) continue;  // an interface left empty: never sent
    const void* v = rec + f.offset;
    if (IsZero(*f.type, v)) continue;
    PutUint(msg_, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
    last = static_cast<int64_t>(i);
    encodeValue(*f.type, v);
  }
  msg_.push_back(0);
}

namespace {
struct MapCtx {
  Encoder* enc;
  const Type* t;
  void (Encoder::*value)(const Type&, const void*);
};
}  // namespace

void Encoder::encodeValue(const Type& t, const void* v) {
  switch (t.kind) {
    case Kind::Bool: PutUint(msg_, LoadUnsigned(v, 1) != 0); break;
    case Kind::Int: PutInt(msg_, LoadSigned(v, t.size)); break;
    case Kind::Uint: PutUint(msg_, LoadUnsigned(v, t.size)); break;
    case Kind::Float: PutUint(msg_, FloatBits(*static_cast<const double*>(v))); break;
    case Kind::Bytes:
    case Kind::String: {
      const auto& s = *static_cast<const std::string*>(v);
      PutUint(msg_, s.size());
      msg_.append(s);
      break;
    }
    case Kind::Slice: {
      size_t n = t.slice->size(v);
      PutUint(msg_, n);
      for (size_t i = 0; i < n; ++i) encodeValue(*t.elem, t.slice->at(v, i));
      break;
    }
    case Kind::Map: {
      PutUint(msg_, t.map->size(v));
      MapCtx ctx{this, &t, &Encoder::encodeValue};
      t.map->each(v, &ctx, [](void* c, const void* key, const void* value) {
        auto& m = *static_cast<MapCtx*>(c);
        (m.enc->*m.value)(*m.t->key, key);
        (m.enc->*m.value)(*m.t->elem, value);
      });
      break;
    }
    case Kind::Struct: encodeStruct(t, static_cast<const char*>(v)); break;
    case Kind::Optional: {
      // Inside a record an absent value is left out; inside a list or map it has no encoding.
      if (const void* p = t.optional->get(v)) encodeValue(*t.elem, p);
      else if (!err_) err_ = Error("gob: encodeArray: nil element");
      break;
    }
    case Kind::Interface: PutUint(msg_, 0); break;  // the empty interface
  }
}

// ---- decoder ----

struct Decoder::Plan {
  const Type* local = nullptr;
  TypeId wire = 0;
  const Plan* elem = nullptr;  // slice and map elements, the value of an optional
  const Plan* key = nullptr;
  struct FieldPlan {
    const FieldDesc* local;  // nullptr: skip the value
    TypeId wire;
    const Plan* plan;
  };
  std::vector<FieldPlan> fields;  // one per field of the wire record
};

namespace {
constexpr size_t kChunk = 4096;
const char* const kWrongType = "gob: wrong type";

std::string RemoteName(TypeId id, const wire::WireType* wt) {
  switch (id) {
    case kBool: return "bool";
    case kInt: return "int";
    case kUint: return "uint";
    case kFloat: return "float";
    case kBytes: return "bytes";
    case kString: return "string";
    case kComplex: return "complex";
    case kInterface: return "interface";
  }
  if (wt) {
    if (wt->StructT) return wt->StructT->Common.Name;
    if (wt->SliceT) return wt->SliceT->Common.Name;
    if (wt->MapT) return wt->MapT->Common.Name;
    if (wt->ArrayT) return wt->ArrayT->Common.Name;
  }
  return fmt::format("type id {}", id);
}
}  // namespace

const Error& ErrEOF() {
  static const Error err("EOF");
  return err;
}

Source BytesSource(std::string_view bytes) {
  return [bytes, pos = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, k);
    pos += k;
    return k;
  };
}

Decoder::Decoder(Source src) : src_(std::move(src)) {}
Decoder::~Decoder() = default;

bool Decoder::fail(std::string text) {
  if (!err_) err_ = Error(std::move(text));
  return false;
}

const wire::WireType* Decoder::wireType(TypeId id) const {
  const auto& builtin = BuiltinTypes();
  if (auto it = builtin.find(id); it != builtin.end()) return &it->second;
  if (auto it = types_.find(id); it != types_.end()) return &it->second;
  return nullptr;
}

// Makes `need` bytes available at rpos_. The buffer grows only while it is full of unread bytes,
// so its size follows what the peer has sent, never a length it claims.
bool Decoder::fill(size_t need) {
  while (wpos_ - rpos_ < need) {
    if (buf_.size() - rpos_ < need && rpos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
      wpos_ -= rpos_;
      rpos_ = 0;
    }
    if (wpos_ == buf_.size()) buf_.resize(std::max(kChunk, std::min(need, 2 * buf_.size())));
    auto got = src_(buf_.data() + wpos_, buf_.size() - wpos_);
    if (!got) return fail(got.error().text());
    if (*got == 0) return false;  // the caller tells a clean end from a cut one
    wpos_ += *got;
  }
  return true;
}

// After a broken frame or a failed source the stream has lost its footing for good.
bool Decoder::nextMessage(bool mayEnd) {
  if (readMessage(mayEnd)) return true;
  if (err_ != ErrEOF()) broken_ = err_;
  return false;
}

bool Decoder::readMessage(bool mayEnd) {
  if (!fill(1)) return err_ ? false : fail(mayEnd && wpos_ == rpos_ ? ErrEOF().text() : "unexpected EOF");
  auto first = static_cast<uint8_t>(buf_[rpos_]);
  size_t head = 1;
  uint64_t n = first;
  if (first >= 0x80) {
    size_t k = 256 - first;
    if (k > 8) return fail("gob: encoded unsigned integer out of range");
    head += k;
    if (!fill(head)) return err_ ? false : fail("unexpected EOF");
    n = 0;
    for (size_t i = 1; i < head; ++i) n = n << 8 | static_cast<uint8_t>(buf_[rpos_ + i]);
  }
  if (n == 0) return fail("gob: empty message");
  if (n > kMaxMessage) return fail(fmt::format("gob: message of {} bytes exceeds the limit of {}", n, kMaxMessage));
  rpos_ += head;
  if (!fill(n)) return err_ ? false : fail("unexpected EOF");
  p_ = reinterpret_cast<const uint8_t*>(buf_.data() + rpos_);
  end_ = p_ + n;
  rpos_ += n;
  return true;
}

bool Decoder::readUint(uint64_t& x) {
  if (p_ == end_) return fail("unexpected EOF");
  uint8_t b = *p_++;
  if (b < 0x80) {
    x = b;
    return true;
  }
  size_t n = 256 - b;
  if (n > 8) return fail("gob: encoded unsigned integer out of range");
  if (static_cast<size_t>(end_ - p_) < n) return fail("unexpected EOF");
  x = 0;
  for (size_t i = 0; i < n; ++i) x = x << 8 | *p_++;
  return true;
}

bool Decoder::readInt(int64_t& x) {
  uint64_t u;
  if (!readUint(u)) return false;
  x = static_cast<int64_t>(u >> 1);
  if (u & 1) x = ~x;
  return true;
}

// A count of things that take at least bytesEach bytes each: more than the message holds is bad
// data, and so never a reason to allocate.
bool Decoder::readCount(size_t bytesEach, size_t& n) {
  uint64_t u;
  if (!readUint(u)) return false;
  size_t left = static_cast<size_t>(end_ - p_);
  if (u > left / bytesEach) return fail(fmt::format("gob: bad data: count {} exceeds the {} bytes left", u, left));
  n = static_cast<size_t>(u);
  return true;
}

bool Decoder::spend(size_t n, size_t each) {
  if (n > budget_ / each) return fail(fmt::format("gob: value too large: it takes more than {} bytes", kMaxDecoded));
  budget_ -= n * each;
  return true;
}

bool Decoder::readBytes(size_t n, const char*& bytes) {
  if (static_cast<size_t>(end_ - p_) < n) return fail("unexpected EOF");
  bytes = reinterpret_cast<const char*>(p_);
  p_ += n;
  return true;
}

// Type definitions up to the next type id of a value. Inside an interface value the definitions
// may run on into following messages, as Go's encoder splits the message there.
bool Decoder::typeSequence(bool inInterface, int depth, TypeId& id) {
  bool first = true;
  for (;;) {
    if (p_ == end_ && !nextMessage(first && !inInterface)) return false;
    int64_t x;
    if (!readInt(x)) return false;
    if (x >= 0) {
      if (x > INT32_MAX) return fail("gob: unknown type id or corrupted data");
      id = static_cast<TypeId>(x);
      return true;
    }
    if (x < -INT32_MAX) return fail("gob: unknown type id or corrupted data");
    if (!recvType(static_cast<TypeId>(-x), depth)) return false;
    if (p_ != end_) {
      if (!inInterface) return fail("gob: extra data in buffer");
      uint64_t count;
      if (!readUint(count)) return false;
    }
    first = false;
  }
}

bool Decoder::recvType(TypeId id, int depth) {
  if (id < kFirstUserId || types_.count(id)) return fail("gob: duplicate type received");
  if (types_.size() >= kMaxTypes) return fail("gob: too many types described");
  auto p = plan(TypeOf<wire::WireType>(), 16, 0);
  if (!p) return fail(p.error().text());
  wire::WireType w;
  if (!decodeStruct(**p, reinterpret_cast<char*>(&w), depth + 1)) return false;
  types_.emplace(id, std::move(w));
  return true;
}

// How values of wire type `wire` are read into values of `local`; checked for compatibility once
// per pair, as Go's decoder compiles its engines.
Result<const Decoder::Plan*> Decoder::plan(const Type& local, TypeId wire, int depth) {
  auto key = std::make_pair(&local, wire);
  if (auto it = plans_.find(key); it != plans_.end()) return static_cast<const Plan*>(it->second.get());
  if (depth > kMaxDepth) return Error("gob: types nested too deeply");
  auto owned = std::make_unique<Plan>();
  Plan& p = *owned;
  p.local = &local;
  p.wire = wire;
  plans_.emplace(key, std::move(owned));
  auto build = [&]() -> Error {
    const wire::WireType* wt = wireType(wire);
    auto sub = [&](const Type& t, TypeId w, const Plan*& out) -> Error {
      auto r = plan(t, w, depth + 1);
      if (!r) return r.error();
      out = *r;
      return {};
    };
    switch (local.kind) {
      case Kind::Bool: return wire == kBool ? Error() : Error(kWrongType);
      case Kind::Int: return wire == kInt ? Error() : Error(kWrongType);
      case Kind::Uint: return wire == kUint ? Error() : Error(kWrongType);
      case Kind::Float: return wire == kFloat ? Error() : Error(kWrongType);
      case Kind::Bytes: return wire == kBytes ? Error() : Error(kWrongType);
      case Kind::String: return wire == kString ? Error() : Error(kWrongType);
      case Kind::Interface: return wire == kInterface ? Error() : Error(kWrongType);
      case Kind::Optional: return sub(*local.elem, wire, p.elem);
      case Kind::Slice:
        if (!wt || !wt->SliceT) return Error(kWrongType);
        return sub(*local.elem, wt->SliceT->Elem, p.elem);
      case Kind::Map:
        if (!wt || !wt->MapT) return Error(kWrongType);
        if (auto err = sub(*local.key, wt->MapT->Key, p.key)) return err;
        return sub(*local.elem, wt->MapT->Elem, p.elem);
      case Kind::Struct: {
        if (!wt || !wt->StructT) return Error(kWrongType);
        const auto& st = *wt->StructT;
        size_t matched = 0;
        for (const auto& wf : st.Field) {
          auto lf = std::find_if(local.fields.begin(), local.fields.end(),
                                 [&](const FieldDesc& f) { return f.name == wf.Name; });
          Plan::FieldPlan fp{nullptr, wf.Id, nullptr};
          if (lf != local.fields.end()) {
            const Plan* fieldPlan = nullptr;
            if (auto err = sub(*lf->type, wf.Id, fieldPlan)) {
              if (err.text() != kWrongType) return err;
              return Error(fmt::format("gob: wrong type ({}) for received field {}.{}", lf->type->name, st.Common.Name,
                                       wf.Name));
            }
            if (lf->offset != FieldDesc::kNoStorage) fp = {&*lf, wf.Id, fieldPlan};
            ++matched;
          }
          p.fields.push_back(fp);
        }
        if (matched == 0 && !st.Field.empty() && !local.fields.empty())
          return Error("gob: type mismatch: no fields matched compiling decoder for " + local.name);
        return {};
      }
    }
    return Error(kWrongType);
  };
  if (auto err = build()) {
    plans_.erase(key);
    return err;
  }
  return static_cast<const Plan*>(&p);
}

Error Decoder::DecodeValue(const Type& t, void* rec) {
  if (broken_) return broken_;
  err_ = Error();
  budget_ = kMaxDecoded;
  Reset(t, rec);
  TypeId id = 0;
  bool ok = typeSequence(false, 0, id);
  if (ok) {
    const Plan* p = lastPlan_;
    if (lastKey_ != std::make_pair(&t, id)) {
      auto r = plan(t, id, 0);
      if (!r) {
        if (r.error().text() == kWrongType)
          ok = fail(fmt::format("gob: decoding into local type {}, received remote type {}", t.name,
                                RemoteName(id, wireType(id))));
        else ok = fail(r.error().text());
      } else {
        p = *r;
        lastKey_ = {&t, id};
        lastPlan_ = p;
      }
    }
    if (ok) ok = decodeStruct(*p, static_cast<char*>(rec), 0);
  }
  // Whatever is left of the message belongs to nothing: the next value starts a message.
  p_ = end_;
  return ok ? Error() : err_;
}

bool Decoder::decodeStruct(const Plan& p, char* rec, int depth) {
  if (depth > kMaxDepth) return fail("gob: values nested too deeply");
  size_t field = static_cast<size_t>(-1);
  for (;;) {
    uint64_t delta;
    if (!readUint(delta)) return false;
    if (delta == 0) return true;
    if (delta > p.fields.size() - (field + 1)) return fail("gob: bad data: field numbers out of bounds");
    field += delta;
    const auto& fp = p.fields[field];
    bool ok = fp.local ? decodeValue(*fp.plan, rec + fp.local->offset, depth + 1) : skip(fp.wire, depth + 1);
    if (!ok) return false;
  }
}

namespace {
struct EntryCtx {
  Decoder* dec;
  const Decoder::Plan* plan;
  int depth;
  bool (Decoder::*value)(const Decoder::Plan&, void*, int);
  const Error* err;
};
}  // namespace

bool Decoder::decodeValue(const Plan& p, void* v, int depth) {
  const Type& t = *p.local;
  switch (t.kind) {
    case Kind::Bool: {
      uint64_t u;
      if (!readUint(u)) return false;
      *static_cast<bool*>(v) = u != 0;
      return true;
    }
    case Kind::Int: {
      int64_t i;
      if (!readInt(i)) return false;
      int bits = 8 * t.size;
      if (bits < 64 && (i < -(int64_t{1} << (bits - 1)) || i >= (int64_t{1} << (bits - 1))))
        return fail("gob: value out of range for " + t.name);
      Store<int64_t>(v, i, t.size);
      return true;
    }
    case Kind::Uint: {
      uint64_t u;
      if (!readUint(u)) return false;
      if (t.size < 8 && u >> (8 * t.size)) return fail("gob: value out of range for " + t.name);
      Store<uint64_t>(v, u, t.size);
      return true;
    }
    case Kind::Float: {
      uint64_t u;
      if (!readUint(u)) return false;
      uint64_t bits = __builtin_bswap64(u);
      std::memcpy(v, &bits, sizeof bits);
      return true;
    }
    case Kind::Bytes:
    case Kind::String: {
      size_t n;
      const char* bytes;
      if (!readCount(1, n) || !readBytes(n, bytes) || !spend(n, 1)) return false;
      static_cast<std::string*>(v)->assign(bytes, n);
      return true;
    }
    case Kind::Slice: {
      size_t n;
      if (!readCount(1, n) || !spend(n, t.slice->elemSize)) return false;
      t.slice->clear(v);
      for (size_t i = 0; i < n; ++i)
        if (!decodeValue(*p.elem, t.slice->append(v), depth + 1)) return false;
      return true;
    }
    case Kind::Map: {
      size_t n;
      if (!readCount(2, n) || !spend(n, t.map->entrySize)) return false;
      EntryCtx ctx{this, &p, depth, &Decoder::decodeValue, &err_};
      for (size_t i = 0; i < n; ++i) {
        Error err = t.map->insert(v, &ctx, [](void* c, void* key, void* value) -> Error {
          auto& e = *static_cast<EntryCtx*>(c);
          if (!(e.dec->*e.value)(*e.plan->key, key, e.depth + 1) ||
              !(e.dec->*e.value)(*e.plan->elem, value, e.depth + 1))
            return *e.err;
          return {};
        });
        if (err) return false;
      }
      return true;
    }
    case Kind::Struct: return decodeStruct(p, static_cast<char*>(v), depth);
    case Kind::Optional: return decodeValue(*p.elem, t.optional->emplace(v), depth);
    case Kind::Interface: return skipInterface(depth);
  }
  return fail("gob: cannot decode " + t.name);
}

bool Decoder::skip(TypeId id, int depth) {
  if (depth > kMaxDepth) return fail("gob: values nested too deeply");
  uint64_t u;
  size_t n;
  const char* bytes;
  switch (id) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat: return readUint(u);
    case kComplex: return readUint(u) && readUint(u);
    case kBytes:
    case kString: return readCount(1, n) && readBytes(n, bytes);
    case kInterface: return skipInterface(depth);
  }
  const wire::WireType* wt = wireType(id);
  if (!wt) return fail(fmt::format("gob: bad data: undefined type {}", id));
  if (wt->ArrayT) {
    if (!readCount(1, n)) return false;
    if (static_cast<int64_t>(n) != wt->ArrayT->Len) return fail("gob: length mismatch in ignoreArray");
    for (size_t i = 0; i < n; ++i)
      if (!skip(wt->ArrayT->Elem, depth + 1)) return false;
    return true;
  }
  if (wt->SliceT) {
    if (!readCount(1, n)) return false;
    for (size_t i = 0; i < n; ++i)
      if (!skip(wt->SliceT->Elem, depth + 1)) return false;
    return true;
  }
  if (wt->MapT) {
    if (!readCount(2, n)) return false;
    for (size_t i = 0; i < n; ++i)
      if (!skip(wt->MapT->Key, depth + 1) || !skip(wt->MapT->Elem, depth + 1)) return false;
    return true;
  }
  if (wt->StructT) {
    const auto& fields = wt->StructT->Field;
    size_t field = static_cast<size_t>(-1);
    for (;;) {
      uint64_t delta;
      if (!readUint(delta)) return false;
      if (delta == 0) return true;
      if (delta > fields.size() - (field + 1)) return fail("gob: bad data: field numbers out of bounds");
      field += delta;
      if (!skip(fields[field].Id, depth + 1)) return false;
    }
  }
  if (wt->GobEncoderT || wt->BinaryMarshalerT || wt->TextMarshalerT) return readCount(1, n) && readBytes(n, bytes);
  return fail(fmt::format("gob: bad data: undefined type {}", id));
}

// An interface value: the registered name of the concrete type (empty for nil), the descriptions
// of types new to the stream, the concrete type id and the value with its byte count.
bool Decoder::skipInterface(int depth) {
  size_t n;
  const char* bytes;
  if (!readCount(1, n) || !readBytes(n, bytes)) return false;
  if (n == 0) return true;
  TypeId id;
  if (!typeSequence(true, depth + 1, id)) return false;
  return readCount(1, n) && readBytes(n, bytes);
}

}  // namespace qz::telemetry::gob
