/*
 * Implements key lookup and insertion for JsonObject, whose members are kept sorted by key, and a
 * teardown for JsonValue that never recurses once per nesting level. Lookup and insertion
 * binary-search the sorted member vector. When a value is destroyed, release_nested moves every
 * non-empty nested container onto a heap list and empties them one at a time.
 */
#include "core/json_value.h"

#include <algorithm>
#include <new>

#include "core/key_order.h"

namespace vessa::core {
namespace {

// Only a non-empty container can lead to further recursion; scalars and empty containers are
// destroyed directly.
bool has_content(const JsonValue& v) noexcept {
  return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
}

// Moves the non-empty arrays and objects held directly by `v` to `out`.
void move_nested_out(JsonValue& v, std::vector<JsonValue>& out) {
  if (v.is_array()) {
    for (JsonValue& element : v.as_array()) {
      if (has_content(element)) out.push_back(std::move(element));
    }
  } else {
    for (auto& member : v.as_object()) {
      if (has_content(member.second)) out.push_back(std::move(member.second));
    }
  }
}


}  // namespace

JsonObject JsonObject::from_unsorted(std::vector<JsonMember> members) {
  JsonObject o;
  sort_keys_last_wins(members, [](const JsonMember& m) { return std::string_view(m.first); });
  o.members_ = std::move(members);
  return o;
}

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  // Binary search relies on members_ staying sorted with unique keys, as every constructor and
  // insert_or_assign keep it.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const JsonMember& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

JsonValue* JsonObject::find(std::string_view key) noexcept {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

void JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const JsonMember& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // Inserting at the lower bound keeps the order: with keys "a" and "c", "b" is placed before "c".
  members_.emplace(it, std::move(key), std::move(value));
}

void JsonValue::release_nested() noexcept {
  const auto nested = [](const JsonValue& v) {
    if (v.is_array()) return std::any_of(v.as_array().begin(), v.as_array().end(), has_content);
    return std::any_of(v.as_object().begin(), v.as_object().end(),
                       [](const JsonMember& m) { return has_content(m.second); });
  };
  if (!nested(*this)) return;  // flat: the members' own destructors do not recurse
  std::vector<JsonValue> pending;
  try {
    move_nested_out(*this, pending);
    // Each popped value gives up its nested containers before it is destroyed at the end of the
    // iteration, so its destructor descends at most one level.
    while (!pending.empty()) {
      JsonValue v = std::move(pending.back());
      pending.pop_back();
      move_nested_out(v, pending);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for the list: the ordinary destructors release the rest,
    // recursing only as deep as the part not yet moved out.
  }
}

// Both sides are sorted with unique keys, so comparing the member vectors in order compares the
// objects.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.members() == b.members(); }

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

}  // namespace vessa::core
