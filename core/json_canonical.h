// The canonical compact text of a tape: one writer for the whole text, for
// the pieces of a large text read with a `TapeSink` (`CanonicalTextSink`)
// and for a value with some top-level members spliced in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json_tape.h"

namespace vessa::core {

/// Writes the canonical compact text of the tape's value into `out` (replacing
/// its content): the text `write_json_text(json_roundtrip_normalize(v))` gives
/// for the value v that `read_json_text` makes of the same text. False when a
/// float does not read back; the caller then takes that literal route to
/// learn the error.
bool write_canonical_json(const JsonTape& tape, std::string& out);
/// The same text written at `out`, which holds at least
/// `tape.text_size_bound()` bytes; `size` receives its length.
bool write_canonical_json(const JsonTape& tape, char* out, std::size_t& size);

/// The canonical text as a `TapeSink`: a piece is the text that
/// `write_canonical_json` writes for its place.
class CanonicalTextSink final : public TapeSink {
 public:
  bool render(JsonTape& tape, std::uint32_t at, const TapeMember* member, bool join,
              TapePiece& piece) override;
  /// After `tape` was read with this sink, its canonical text (`text()`);
  /// false when a float does not read back, as `write_canonical_json`.
  bool finish(JsonTape& tape);
  std::string_view text() const noexcept { return {pieces_.data(), pieces_.size()}; }

 private:
  TapePieces pieces_;
};

/// An upper bound of the canonical text of `tape` with `splices` applied.
std::size_t spliced_text_size_bound(const JsonTape& tape, std::span<const TapeSplice> splices) noexcept;

/// The canonical text of an object tape (entry 0 an Object) with `splices`
/// (in member order) applied, written at `out` (room for
/// `spliced_text_size_bound`); `size` receives its length. False as
/// `write_canonical_json` is.
bool write_canonical_json(const JsonTape& tape, std::span<const TapeSplice> splices, char* out,
                          std::size_t& size);

/// The compact text of the tape with its floats as they are, up to and
/// including the first bracket that opens nesting level `depth_limit`, or all
/// of it: what the reader meets, in order, when it reads the text back. Walks
/// without recursion, so any depth is safe.
std::string json_text_up_to_depth(const JsonTape& tape, std::uint32_t depth_limit);

}  // namespace vessa::core
