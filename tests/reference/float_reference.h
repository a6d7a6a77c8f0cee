// The float road as first written, kept for differential tests: the text is
// formatted from the round-trip digits of std::to_chars and the round trip
// scans that text again. The core's digits-first road must agree byte for byte.
#pragma once

#include <string>

namespace vessa::reference {

/// The canonical float text of the finite `v`, laid out from the digits of
/// std::to_chars's shortest scientific form.
std::string float_text(double v);

/// Replaces `v` by the float the reader makes of `float_text(v)`, scanning
/// that text; false when the reader fails on it.
bool reread_float_text(double& v);

/// The canonical text of the float the round trip makes of `v`, or "" when
/// the round trip fails.
std::string reread_float_text_of(double v);

}  // namespace vessa::reference
