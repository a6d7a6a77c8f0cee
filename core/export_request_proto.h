// orlo.vessa.backend.v1.ExportSpansRequest: its field numbers and the export
// request builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/span_proto.h"

namespace vessa::core {

/// Field numbers of orlo.vessa.backend.v1.ExportSpansRequest.
enum class ExportSpansRequestField : std::uint32_t {
  observable_service_id = 1,
  environment = 2,
  sdk_version = 3,
  sdk_instance_id = 4,
  spans = 5,
};

/// build_export_spans_request_bytes in two steps, so that a caller can write the
/// request straight into a buffer of its own: prepare() checks the spans and
/// re-encodes those not already canonical, write() fills exactly size() bytes.
/// Keeps views of the texts and spans given to prepare(); they must outlive it.
class ExportSpansRequestWriter {
 public:
  ExportSpansRequestWriter() = default;
  ExportSpansRequestWriter(const ExportSpansRequestWriter&) = delete;  // views into itself
  ExportSpansRequestWriter& operator=(const ExportSpansRequestWriter&) = delete;

  /// The request's size, or the error of build_export_spans_request_bytes.
  Result<std::size_t> prepare(std::string_view observable_service_id, std::string_view environment,
                              std::string_view sdk_version, std::string_view sdk_instance_id,
                              const std::vector<std::string_view>& spans);
  std::size_t size() const noexcept { return size_; }
  /// Writes the request at `out`, which holds size() bytes.
  void write(char* out) const;

 private:
  std::string_view texts_[4];
  std::vector<std::string> reencoded_;  // reserved once: `elements_` points into it
  std::vector<std::string_view> elements_;
  std::size_t size_ = 0;
};

/// The encoded request of the four texts and `spans`, each span decoded and
/// re-encoded canonically (field order, unknown fields dropped, repeats merged).
/// The first span that does not decode fails the call with a serialization
/// error "failed to decode span proto bytes: " and the decoder's text.
Result<std::string> build_export_spans_request_bytes(std::string_view observable_service_id,
                                                     std::string_view environment,
                                                     std::string_view sdk_version,
                                                     std::string_view sdk_instance_id,
                                                     const std::vector<std::string_view>& spans);

}  // namespace vessa::core
