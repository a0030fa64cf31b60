#pragma once
// The self-describing record stream spoken with the metrics agent: Go's encoding/gob wire format.
//
// A record type takes part by declaring a field table, once, by specialising `gob::Record`:
//
//   template <> struct gob::Record<Point> { static const gob::Type& Get(); };
//   const gob::Type& gob::Record<Point>::Get() {
//     static const Type t = Type::Struct("Point", {Field("X", &Point::X), Field("Y", &Point::Y)});
//     return t;
//   }
//
// The table lists the fields in the order of the peer's Go declaration, with the Go field names;
// each field's wire type follows from its C++ type (`TypeOf`) unless the table names one
// (`BytesType()` for a std::string that Go holds as []byte, `InterfaceField` for an interface
// field that this side always leaves empty). An `Encoder` is one outgoing stream: it describes each
// type before its first value, as Go does, so a new connection takes a new Encoder. A `Decoder` is
// one incoming stream: it learns the peer's type descriptions, matches record fields by name and
// skips what the local record lacks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "runtime/result.h"

namespace qz::telemetry::gob {

using TypeId = int32_t;

// Built-in type ids of the wire format.
inline constexpr TypeId kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6, kComplex = 7,
                        kInterface = 8;
inline constexpr TypeId kFirstUserId = 65;  // the first id given to a described type

// The largest message either side handles; a longer one is refused.
inline constexpr size_t kMaxMessage = size_t{16} << 20;
// How deeply values and type descriptions may nest.
inline constexpr int kMaxDepth = 100;
// How many types one incoming stream may describe.
inline constexpr size_t kMaxTypes = 10000;
// How much memory the lists, maps and texts of one decoded value may take: a list of small
// elements can take far more memory than its bytes on the wire.
inline constexpr size_t kMaxDecoded = size_t{64} << 20;

enum class Kind : uint8_t { Bool, Int, Uint, Float, Bytes, String, Interface, Slice, Map, Struct, Optional };

struct Type;

// One field of a record type: its Go name, its wire type and where the C++ member lives.
struct FieldDesc {
  std::string name;
  const Type* type = nullptr;
  size_t offset = kNoStorage;  // kNoStorage: an interface field this side leaves empty
  static constexpr size_t kNoStorage = ~size_t{0};
};

// Operations on C++ containers, generated per container type.
struct SliceOps {
  size_t elemSize;  // what one element takes in memory
  size_t (*size)(const void*);
  const void* (*at)(const void*, size_t);
  void* (*append)(void*);  // a new default element at the end
  void (*clear)(void*);
};
struct MapOps {
  size_t entrySize;  // what one entry takes in memory, roughly
  size_t (*size)(const void*);
  // Calls fn(ctx, key, value) for every entry in key order.
  void (*each)(const void*, void* ctx, void (*fn)(void* ctx, const void* key, const void* value));
  // Makes a default key and value, lets fill(ctx, key, value) set them, then stores the entry.
  runtime::Error (*insert)(void*, void* ctx, runtime::Error (*fill)(void* ctx, void* key, void* value));
  void (*clear)(void*);
};
struct OptionalOps {
  const void* (*get)(const void*);  // nullptr when absent
  void* (*emplace)(void*);
  void (*reset)(void*);
};

// The wire shape of a C++ type and how to reach its parts. Made once per type and never freed.
struct Type {
  Kind kind = Kind::Bool;
  std::string name;               // the Go type's name ("uint32", "[]main.RuleResult", "QuerySample")
  std::string pkgName;            // structs: the name qualified by its Go package, as composite names show it
  uint8_t size = 0;               // Bool, Int, Uint, Float: bytes of the C++ number
  const Type* elem = nullptr;     // Slice, Map (value), Optional
  const Type* key = nullptr;      // Map
  std::vector<FieldDesc> fields;  // Struct
  const SliceOps* slice = nullptr;
  const MapOps* map = nullptr;
  const OptionalOps* optional = nullptr;

  // A record type with its fields in Go declaration order. `package` is the Go package the peer's
  // declaration lives in; it only shows in the names of slices and maps of the record.
  static Type Struct(std::string name, std::initializer_list<FieldDesc> fields, std::string package = "main");

  // The Go name a composite type uses for this one ("main.RuleResult" for a record).
  const std::string& QualifiedName() const { return kind == Kind::Struct ? pkgName : name; }
};

// Declares the field table of record type R (specialise with a static `const Type& Get()`).
template <class R>
struct Record;

// The wire type of a C++ type: integers, bool, double, std::string (a Go string), std::vector,
// std::map, std::optional (a Go pointer) and records.
template <class T>
const Type& TypeOf();

const Type& BytesType();      // a std::string that Go holds as []byte
const Type& InterfaceType();  // a Go interface{} field

// A slice or map type whose element (or key) wire types are named explicitly, e.g. a
// std::map<std::string, std::string> that Go holds as map[string][]byte.
template <class V>
const Type& SliceTypeOf(const Type& elem);
template <class M>
const Type& MapTypeOf(const Type& key, const Type& elem);

// Table entries.
template <class R, class T>
FieldDesc Field(std::string name, T R::*member, const Type& type = TypeOf<T>());
inline FieldDesc InterfaceField(std::string name) {
  return FieldDesc{std::move(name), &InterfaceType(), FieldDesc::kNoStorage};
}

// The description messages carry these records (the wireType of the format and its parts).
namespace wire {
struct CommonType {
  std::string Name;
  TypeId Id = 0;
};
struct ArrayType {
  CommonType Common;
  TypeId Elem = 0;
  int64_t Len = 0;
};
struct SliceType {
  CommonType Common;
  TypeId Elem = 0;
};
struct FieldType {
  std::string Name;
  TypeId Id = 0;
};
struct StructType {
  CommonType Common;
  std::vector<FieldType> Field;
};
struct MapType {
  CommonType Common;
  TypeId Key = 0;
  TypeId Elem = 0;
};
struct GobEncoderType {
  CommonType Common;
};
struct WireType {
  std::optional<ArrayType> ArrayT;
  std::optional<SliceType> SliceT;
  std::optional<StructType> StructT;
  std::optional<MapType> MapT;
  std::optional<GobEncoderType> GobEncoderT;
  std::optional<GobEncoderType> BinaryMarshalerT;
  std::optional<GobEncoderType> TextMarshalerT;
};
}  // namespace wire

// Type ids given in the order Go gives them: a record before its fields' types, a slice or map
// after its element types.
class TypeIds {
 public:
  explicit TypeIds(TypeId next) : next_(next) {}
  TypeId Assign(const Type& t);
  TypeId Find(const Type& t) const;  // 0 when not assigned
  const std::vector<std::pair<const Type*, TypeId>>& Assigned() const { return ids_; }
  wire::WireType Describe(const Type& t) const;  // t is a Struct, Slice or Map with an id

 private:
  TypeId next_;
  std::vector<std::pair<const Type*, TypeId>> ids_;
};

// One outgoing stream, used by one task at a time.
class Encoder {
 public:
  Encoder();
  // The bytes to send for one record: the descriptions of types not sent before on this stream,
  // then the value message. The view is valid until the next call.
  template <class R>
  runtime::Result<std::string_view> Encode(const R& rec) {
    return EncodeValue(Record<R>::Get(), &rec);
  }
  runtime::Result<std::string_view> EncodeValue(const Type& t, const void* rec);

 private:
  void sendType(const Type& t);
  void writeMessage();
  void encodeStruct(const Type& t, const char* rec);
  void encodeValue(const Type& t, const void* v);
  bool isSent(const Type& t) const;

  TypeIds ids_{kFirstUserId - 1};
  std::vector<const Type*> sent_;
  std::string out_;  // everything this call sends
  std::string msg_;  // the message being built
  runtime::Error err_;
};

// Where a decoder reads from: fills up to n bytes at buf and returns how many; 0 is the end of
// the input.
using Source = std::function<runtime::Result<size_t>(char* buf, size_t n)>;
// A source over bytes in memory (which must outlive it).
Source BytesSource(std::string_view bytes);

// The error at a clean end of input (no message started): "EOF".
const runtime::Error& ErrEOF();

// One incoming stream, used by one task at a time.
class Decoder {
 public:
  explicit Decoder(Source src);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads messages up to the next value and stores it in rec (whose table fields are reset first).
  // At a clean end of input the error is ErrEOF(). After an error in a value, the rest of its
  // message is dropped, so the next call starts at the next message; after an error in the
  // framing of messages (or of the source) every later call returns that error.
  template <class R>
  runtime::Error Decode(R& rec) {
    return DecodeValue(Record<R>::Get(), &rec);
  }
  runtime::Error DecodeValue(const Type& t, void* rec);

  struct Plan;

 private:
  bool fail(std::string text);
  bool fill(size_t need);
  bool nextMessage(bool mayEnd);
  bool readMessage(bool mayEnd);
  bool typeSequence(bool inInterface, int depth, TypeId& id);
  bool recvType(TypeId id, int depth);
  const wire::WireType* wireType(TypeId id) const;
  runtime::Result<const Plan*> plan(const Type& local, TypeId wire, int depth);
  bool decodeStruct(const Plan& p, char* rec, int depth);
  bool decodeValue(const Plan& p, void* v, int depth);
  bool skip(TypeId id, int depth);
  bool skipInterface(int depth);
  bool readUint(uint64_t& x);
  bool readInt(int64_t& x);
  bool readCount(size_t bytesEach, size_t& n);
  bool readBytes(size_t n, const char*& bytes);
  bool spend(size_t n, size_t each);

  Source src_;
  std::vector<char> buf_;
  size_t rpos_ = 0, wpos_ = 0;
  const uint8_t* p_ = nullptr;  // the unread rest of the current message
  const uint8_t* end_ = nullptr;
  size_t budget_ = 0;      // memory the current value may still take
  runtime::Error err_;     // the first error of the current call
  runtime::Error broken_;  // the error that broke the stream's framing, returned from then on
  std::unordered_map<TypeId, wire::WireType> types_;
  std::map<std::pair<const Type*, TypeId>, std::unique_ptr<Plan>> plans_;
  std::pair<const Type*, TypeId> lastKey_{};
  const Plan* lastPlan_ = nullptr;
};

// ---- templates ----

namespace detail {
// Where a member lies in its record, measured on one default record per record type.
template <class R>
const R& Probe() {
  static const R probe{};
  return probe;
}
template <class R, class T>
size_t OffsetOf(T R::*member) {
  const R& probe = Probe<R>();
  return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*member)) - reinterpret_cast<const char*>(&probe));
}

template <class V>
const SliceOps* SliceOpsFor() {
  static const SliceOps ops{
      sizeof(typename V::value_type),
      [](const void* v) { return static_cast<const V*>(v)->size(); },
      [](const void* v, size_t i) -> const void* { return &(*static_cast<const V*>(v))[i]; },
      [](void* v) -> void* { return &static_cast<V*>(v)->emplace_back(); },
      [](void* v) { static_cast<V*>(v)->clear(); },
  };
  return &ops;
}

template <class M>
const MapOps* MapOpsFor() {
  static const MapOps ops{
      sizeof(typename M::value_type) + 4 * sizeof(void*),  // the tree node's links and colour
      [](const void* m) { return static_cast<const M*>(m)->size(); },
      [](const void* m, void* ctx, void (*fn)(void*, const void*, const void*)) {
        for (const auto& [k, v] : *static_cast<const M*>(m)) fn(ctx, &k, &v);
      },
      [](void* m, void* ctx, runtime::Error (*fill)(void*, void*, void*)) -> runtime::Error {
        typename M::key_type k{};
        typename M::mapped_type v{};
        if (auto err = fill(ctx, &k, &v)) return err;
        static_cast<M*>(m)->insert_or_assign(std::move(k), std::move(v));
        return {};
      },
      [](void* m) { static_cast<M*>(m)->clear(); },
  };
  return &ops;
}

template <class O>
const OptionalOps* OptionalOpsFor() {
  static const OptionalOps ops{
      [](const void* o) -> const void* {
        const auto& opt = *static_cast<const O*>(o);
        return opt ? &*opt : nullptr;
      },
      [](void* o) -> void* { return &static_cast<O*>(o)->emplace(); },
      [](void* o) { static_cast<O*>(o)->reset(); },
  };
  return &ops;
}

Type LeafType(Kind kind, std::string name, uint8_t size);
Type SliceType(const Type& elem, const SliceOps* ops);
Type MapType(const Type& key, const Type& elem, const MapOps* ops);
Type OptionalType(const Type& elem, const OptionalOps* ops);

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class T>
const char* IntName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}
}  // namespace detail

template <class T>
const Type& TypeOf() {
  if constexpr (std::is_same_v<T, bool>) {
    static const Type t = detail::LeafType(Kind::Bool, "bool", 1);
    return t;
  } else if constexpr (std::is_integral_v<T>) {
    static const Type t =
        detail::LeafType(std::is_signed_v<T> ? Kind::Int : Kind::Uint, detail::IntName<T>(), sizeof(T));
    return t;
  } else if constexpr (std::is_same_v<T, double>) {
    static const Type t = detail::LeafType(Kind::Float, "float64", 8);
    return t;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static const Type t = detail::LeafType(Kind::String, "string", 0);
    return t;
  } else if constexpr (detail::IsVector<T>::value) {
    return SliceTypeOf<T>(TypeOf<typename T::value_type>());
  } else if constexpr (detail::IsMap<T>::value) {
    return MapTypeOf<T>(TypeOf<typename T::key_type>(), TypeOf<typename T::mapped_type>());
  } else if constexpr (detail::IsOptional<T>::value) {
    static const Type t = detail::OptionalType(TypeOf<typename T::value_type>(), detail::OptionalOpsFor<T>());
    return t;
  } else {
    return Record<T>::Get();
  }
}

template <class V>
const Type& SliceTypeOf(const Type& elem) {
  // One Type per (container, element type) pair; tables name few, and they live for the process.
  static base::Mutex mu;
  static std::map<const Type*, std::unique_ptr<Type>> made GUARDED_BY(mu);
  base::MutexLock lock(mu);
  auto& slot = made[&elem];
  if (!slot) slot = std::make_unique<Type>(detail::SliceType(elem, detail::SliceOpsFor<V>()));
  return *slot;
}

template <class M>
const Type& MapTypeOf(const Type& key, const Type& elem) {
  static base::Mutex mu;
  static std::map<std::pair<const Type*, const Type*>, std::unique_ptr<Type>> made GUARDED_BY(mu);
  base::MutexLock lock(mu);
  auto& slot = made[{&key, &elem}];
  if (!slot) slot = std::make_unique<Type>(detail::MapType(key, elem, detail::MapOpsFor<M>()));
  return *slot;
}

template <class R, class T>
FieldDesc Field(std::string name, T R::*member, const Type& type) {
  return FieldDesc{std::move(name), &type, detail::OffsetOf(member)};
}

}  // namespace qz::telemetry::gob
