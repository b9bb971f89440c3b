#pragma once
// The replica's base: the last cloud change of every record it knows, by
// id, stored as the map of those changes. It reads like a const std::map and
// remembers which entries were edited since the store last wrote it out, so
// that the store serialises and compares only those: every way in that can
// change an entry records it, and the ways in that can reach any entry
// (`edit_all`, `clear`) forget every record.
//
// A base's `mark` names the entries the store last kept the texts of (0:
// none). While the mark is the store's, the entries are the store's kept
// ones but for those `edited` lists. Copies carry the mark and the list, as
// they hold the same entries; only the store sets a mark.
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "tarno/protocol/sync.hpp"

namespace tarno::core::cloud {

class ReplicaBase {
 public:
  using Uuid = protocol::sync::Uuid;
  using Change = protocol::sync::Change;
  using Map = std::map<Uuid, Change>;
  using const_iterator = Map::const_iterator;
  using const_reverse_iterator = Map::const_reverse_iterator;
  using value_type = Map::value_type;
  using key_type = Uuid;
  using mapped_type = Change;

  ReplicaBase() = default;
  ReplicaBase(Map entries) : entries_(std::move(entries)) {}
  ReplicaBase(const ReplicaBase&) = default;
  ReplicaBase& operator=(const ReplicaBase&) = default;
  // What is left behind is empty and knows no mark.
  ReplicaBase(ReplicaBase&& other) noexcept
      : entries_(std::exchange(other.entries_, {})),
        edited_(std::exchange(other.edited_, {})),
        mark_(std::exchange(other.mark_, 0)) {}
  ReplicaBase& operator=(ReplicaBase&& other) noexcept {
    if (this != &other) {
      entries_ = std::exchange(other.entries_, {});
      edited_ = std::exchange(other.edited_, {});
      mark_ = std::exchange(other.mark_, 0);
    }
    return *this;
  }

  const Map& entries() const { return entries_; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_reverse_iterator rbegin() const { return entries_.rbegin(); }
  const_reverse_iterator rend() const { return entries_.rend(); }
  const_iterator find(const Uuid& id) const { return entries_.find(id); }
  bool contains(const Uuid& id) const { return entries_.contains(id); }
  std::size_t count(const Uuid& id) const { return entries_.count(id); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Change& at(const Uuid& id) const { return entries_.at(id); }

  Change& operator[](const Uuid& id) {
    note(id);
    return entries_[id];
  }
  Change& at(const Uuid& id) {
    note(id);
    return entries_.at(id);
  }
  template <class C>
  void insert_or_assign(const Uuid& id, C&& change) {
    note(id);
    entries_.insert_or_assign(id, std::forward<C>(change));
  }
  bool insert(value_type entry) {
    note(entry.first);
    return entries_.insert(std::move(entry)).second;
  }
  std::size_t erase(const Uuid& id) {
    note(id);
    return entries_.erase(id);
  }
  const_iterator erase(const_iterator at) {
    note(at->first);
    return entries_.erase(at);
  }
  void clear() {
    forget();
    entries_.clear();
  }
  // Any entry may change through this.
  Map& edit_all() {
    forget();
    return entries_;
  }

  std::uint64_t mark() const { return mark_; }
  const std::set<Uuid>& edited() const { return edited_; }
  // The store's: these entries are now the ones it kept under `mark`.
  void set_mark(std::uint64_t mark) {
    mark_ = mark;
    edited_.clear();
  }

  friend bool operator==(const ReplicaBase& a, const ReplicaBase& b) { return a.entries_ == b.entries_; }

 private:
  void note(const Uuid& id) {
    if (mark_ != 0) edited_.insert(id);
  }
  void forget() {
    mark_ = 0;
    edited_.clear();
  }

  Map entries_;
  std::set<Uuid> edited_;
  std::uint64_t mark_ = 0;
};

}  // namespace tarno::core::cloud

namespace tarno::json {

// Stored as the map of its entries.
template <>
struct Codec<core::cloud::ReplicaBase> {
  using type = core::cloud::ReplicaBase;
  using map = Codec<type::Map>;
  template <class V>
  static bool read(V& v, type& out, std::string& error) {
    type::Map entries;
    if (!map::read(v, entries, error)) return false;
    out = type(std::move(entries));
    return true;
  }
  static void write(std::string& out, const type& v) { map::write(out, v.entries()); }
  static Value to_value(const type& v) { return map::to_value(v.entries()); }
  static Value schema(SchemaGenerator& gen) { return map::schema(gen); }
};

}  // namespace tarno::json
