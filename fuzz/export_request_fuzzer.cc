// The export request builder against its reference: every span decoded and
// the message encoded from the decoded spans. The input is a run of pieces,
// each a varint length and that many bytes (the last piece takes what is
// left): the four texts first, then the spans.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/export_request_proto.h"
#include "core/span_proto.h"
#include "fuzz/fuzz_check.h"
#include "tests/reference/proto_reference.h"

namespace {

using vessa::core::Result;

std::vector<std::string_view> split_pieces(std::string_view in) {
  std::vector<std::string_view> pieces;
  while (!in.empty()) {
    std::size_t length = 0;
    std::size_t i = 0;
    for (; i < in.size() && i < 3; ++i) {  // at most 3 bytes: pieces stay below 2 MiB
      const auto byte = static_cast<unsigned char>(in[i]);
      length |= static_cast<std::size_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) break;
    }
    in.remove_prefix(i < in.size() ? i + 1 : in.size());
    pieces.push_back(in.substr(0, length));
    in.remove_prefix(pieces.back().size());
  }
  return pieces;
}

Result<std::string> reference_build(std::string_view texts[4],
                                    const std::vector<std::string_view>& spans) {
  vessa::reference::ExportSpansRequest request{std::string(texts[0]), std::string(texts[1]),
                                          std::string(texts[2]), std::string(texts[3]), {}};
  for (std::string_view bytes : spans) {
    auto span = vessa::core::decode_span(bytes);
    if (!span) {
      return vessa::core::CoreError::serialization("failed to decode span proto bytes: " +
                                                   span.error().to_string());
    }
    request.spans.push_back(std::move(span).value());
  }
  return vessa::reference::encode_export_spans_request(request);
}

std::string shown(const Result<std::string>& r) {
  return r ? r.value() : "error: " + r.error().to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> pieces =
      split_pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  pieces.resize(std::max<std::size_t>(pieces.size(), 4));
  std::string_view texts[4] = {pieces[0], pieces[1], pieces[2], pieces[3]};
  const std::vector<std::string_view> spans(pieces.begin() + 4, pieces.end());

  const std::string expected = shown(reference_build(texts, spans));
  VESSA_FUZZ_CHECK(shown(vessa::core::build_export_spans_request_bytes(
                       texts[0], texts[1], texts[2], texts[3], spans)) == expected);
  return 0;
}
