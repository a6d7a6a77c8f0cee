// The one walk that derives a schema document from a tape: every sink (text,
// Python objects) receives the document's parts in the order of its keys and
// writes them its own way.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/json_tape.h"
#include "core/schema.h"

namespace vessa::core {

/// The type code of the schema document of a tape value of kind `kind`.
constexpr std::uint64_t schema_type_code(TapeKind kind) noexcept {
  switch (kind) {
    case TapeKind::Integer:
    case TapeKind::Float:
    case TapeKind::FloatText:
      return 1;
    case TapeKind::String:
    case TapeKind::EscapedString:
      return 2;
    case TapeKind::True:
    case TapeKind::False:
      return 3;
    case TapeKind::Null:
      return 4;
    case TapeKind::Object:
      return 6;
    case TapeKind::Array:
      return 7;
    case TapeKind::Piece:  // only in a tape read with a sink, which no schema walk sees
      break;
  }
  return 4;
}

/// Whether a rule's weight is written into the document.
inline bool writes_match_importance(const MergeRule& rule) noexcept {
  return rule.match_importance && std::isfinite(*rule.match_importance);
}

/// Walks the schema document of the value at entry 0 of `tape`, with `splices`
/// (see TapeSplice) read in place of their members and the top-level members
/// annotated by `merges`: what `generate_schema_json_value(decoded value,
/// merges, true)` holds, handed to `sink` key by key, in key byte order:
///
///   sink.open(rule)                       "{", then "decoded_type" and "encoding" of `rule`
///   sink.open_items() ... sink.close_items()   "items" around the first element's document
///   sink.match_importance(*rule)          when `writes_match_importance`
///   sink.open_properties(tape, value)     "properties": the members of `value`, the
///                                         entry of `tape` the document describes
///                                         (none unless it is an object)
///     sink.property(tape, member) ...     one member's name, then its document
///   sink.close_properties()
///   sink.close(type_code)                 "type", then "}"
///
/// The document of a scalar that no rule annotates (most documents) comes as
/// one part instead, which a sink writes without opening anything:
///
///   sink.leaf(type_code)                  open(null), open_properties of none,
///                                         close_properties(), close(type_code)
///
/// `rule` is null where no rule annotates the document. The walk keeps its
/// open documents on the heap, so nesting costs it no native stack.
template <typename Sink>
class SchemaWalk {
 public:
  explicit SchemaWalk(Sink& sink) : sink_(sink) { open_.reserve(16); }

  void run(const JsonTape& tape, std::span<const TapeSplice> splices, const SchemaMerges& merges) {
    const TapeEntry& root = tape.entry(0);
    if (merges.empty() || root.kind != TapeKind::Object) {
      document(tape, 0, nullptr);
      return;
    }
    // Members and rules are both in byte order of their names: one merge pass.
    sink_.open(nullptr);
    sink_.open_properties(tape, root);
    const TapeMember* const members = tape.members(root);
    auto rule = merges.begin();
    const TapeSplice* splice = splices.data();
    const TapeSplice* const splices_end = splice + splices.size();
    for (std::uint32_t k = 0; k < root.size; ++k) {
      const TapeMember& m = members[k];
      const std::string_view name = m.key_view();
      while (rule != merges.end() && std::string_view(rule->first) < name) ++rule;
      const MergeRule* const applied =
          rule != merges.end() && std::string_view(rule->first) == name ? &rule->second : nullptr;
      sink_.property(tape, m);
      if (splice != splices_end && splice->member == k) {
        document(*splice->value, 0, applied);
        ++splice;
      } else {
        document(tape, m.value, applied);
      }
    }
    sink_.close_properties();
    sink_.close(schema_type_code(TapeKind::Object));
  }

 private:
  // One document being walked: its value and, for an object, the next member.
  struct Open {
    const JsonTape* tape;
    const TapeEntry* entry;
    const MergeRule* rule;
    std::uint32_t next_member;
    bool in_items;  // an array's "items" document is open inside this one
  };

  // The document of entry `i` of `tape`, with an explicit stack: a decoded
  // member nests as deep as its own text allows below the payload's levels,
  // and the calling thread's stack may be small.
  void document(const JsonTape& tape, std::uint32_t i, const MergeRule* rule) {
    open_.clear();
    enter(tape, i, rule);
    while (!open_.empty()) {
      Open& o = open_.back();
      if (o.entry->kind == TapeKind::Object && o.next_member < o.entry->size) {
        const TapeMember& m = o.tape->members(*o.entry)[o.next_member++];
        sink_.property(*o.tape, m);
        enter(*o.tape, m.value, nullptr);
        continue;
      }
      sink_.close_properties();
      sink_.close(schema_type_code(o.entry->kind));
      open_.pop_back();
      if (!open_.empty() && open_.back().in_items) {
        open_.back().in_items = false;
        sink_.close_items();
        after_items(open_.back());
      }
    }
  }

  // Opens the document of entry `i`: up to its first nested document, or up
  // to its properties when it has none before them.
  [[gnu::always_inline]] void enter(const JsonTape& tape, std::uint32_t i, const MergeRule* rule) {
    for (;;) {
      const TapeEntry& e = tape.entry(i);
      if (rule == nullptr && !e.is_container()) {
        // A leaf: nothing stays open. Inside an array's document it is that
        // document's "items", after which the array's own parts follow.
        const bool items = !open_.empty() && open_.back().in_items;
        sink_.leaf(schema_type_code(e.kind));
        if (items) {
          open_.back().in_items = false;
          sink_.close_items();
          after_items(open_.back());
        }
        return;
      }
      sink_.open(rule);
      open_.push_back(Open{&tape, &e, rule, 0, false});
      if (e.kind != TapeKind::Array || e.size == 0) {
        after_items(open_.back());
        return;
      }
      // The first element's document comes first, as "items".
      open_.back().in_items = true;
      sink_.open_items();
      i = i + 1;
      rule = nullptr;
    }
  }

  // What follows "items" in a document: its weight, then its properties.
  void after_items(const Open& o) {
    if (o.rule != nullptr && writes_match_importance(*o.rule)) sink_.match_importance(*o.rule);
    sink_.open_properties(*o.tape, *o.entry);
  }

  Sink& sink_;
  std::vector<Open> open_;
};

/// Two sinks fed by one walk: each part goes to `First`, then to `Second`.
template <typename First, typename Second>
class SchemaSinkPair {
 public:
  SchemaSinkPair(First& first, Second& second) noexcept : first_(first), second_(second) {}

  void open(const MergeRule* rule) {
    first_.open(rule);
    second_.open(rule);
  }
  void open_items() {
    first_.open_items();
    second_.open_items();
  }
  void close_items() {
    first_.close_items();
    second_.close_items();
  }
  void match_importance(const MergeRule& rule) {
    first_.match_importance(rule);
    second_.match_importance(rule);
  }
  void open_properties(const JsonTape& tape, const TapeEntry& value) {
    first_.open_properties(tape, value);
    second_.open_properties(tape, value);
  }
  void property(const JsonTape& tape, const TapeMember& m) {
    first_.property(tape, m);
    second_.property(tape, m);
  }
  void close_properties() {
    first_.close_properties();
    second_.close_properties();
  }
  void close(std::uint64_t type_code) {
    first_.close(type_code);
    second_.close(type_code);
  }
  void leaf(std::uint64_t type_code) {
    first_.leaf(type_code);
    second_.leaf(type_code);
  }

 private:
  First& first_;
  Second& second_;
};

}  // namespace vessa::core
