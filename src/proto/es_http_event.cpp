#include "proto/es_http_event.h"

#include <cstring>
#include <memory>

namespace qz::proto {
namespace {

constexpr std::string_view EsHttpEventRecord::*kTexts[] = {
    &EsHttpEventRecord::action, &EsHttpEventRecord::verb, &EsHttpEventRecord::database,
    &EsHttpEventRecord::origin, &EsHttpEventRecord::user, &EsHttpEventRecord::applicationName,
    &EsHttpEventRecord::digest, &EsHttpEventRecord::text, &EsHttpEventRecord::textEmptyReason,
    &EsHttpEventRecord::error,
};

}  // namespace

// Room for an event's texts behind the block std::allocate_shared makes. The allocator writes
// where the room starts; the event's constructor, which runs in the block once it is made, reads
// it.
struct EsHttpEvent::Room {
  size_t size = 0;
  char* at = nullptr;
};

// The allocator of the block.
template <class T>
struct EsHttpEvent::WithRoom {
  using value_type = T;

  // The copy the shared block keeps uses only the size, to free the block; `room` is written by
  // allocate, which runs once, before the event is made.
  explicit WithRoom(Room* r) : size(r->size), room(r) {}
  template <class U>
  WithRoom(const WithRoom<U>& o) : size(o.size), room(o.room) {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    char* block = std::allocator<char>().allocate(n * sizeof(T) + size);
    room->at = block + n * sizeof(T);
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) {
    std::allocator<char>().deallocate(reinterpret_cast<char*>(p), n * sizeof(T) + size);
  }
  template <class U>
  bool operator==(const WithRoom<U>& o) const {
    return size == o.size;
  }

  size_t size;
  Room* room;
};

std::shared_ptr<const EsHttpEvent> EsHttpEvent::Make(const EsHttpEventRecord& r) {
  Room room;
  for (auto text : kTexts) room.size += (r.*text).size();
  return std::allocate_shared<const EsHttpEvent>(WithRoom<EsHttpEvent>(&room), room, r);
}

EsHttpEvent::EsHttpEvent(const Room& room, const EsHttpEventRecord& r) : r_(r) {
  char* at = room.at;
  for (auto text : kTexts) {
    const std::string_view from = r.*text;
    if (!from.empty()) std::memcpy(at, from.data(), from.size());
    r_.*text = std::string_view(at, from.size());
    at += from.size();
  }
}

}  // namespace qz::proto
