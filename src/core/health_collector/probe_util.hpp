// Small helpers the probes share: platform test, WMI value conversions, text trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/health_collector/health_collector.hpp"
#include "core/text/trim.hpp"

namespace quorvel::health::detail {

inline constexpr double GiB = 1073741824.0;
inline constexpr double MiB = 1048576.0;

bool is_windows(Sources& s);
using text::strip;                 // without leading and trailing ASCII white space
json wmi_json(const WmiValue& v);  // as reported
std::optional<std::int64_t> wmi_int(const WmiValue& v);  // integer or integer text
std::optional<double> wmi_double(const WmiValue& v);     // number or number text
std::string wmi_text(const WmiValue& v);                 // "" when null
json stripped_or_null(const WmiValue& v);                // stripped; empty or missing -> null
std::string stripped_or_empty(const WmiValue& v);        // stripped; missing -> ""
std::optional<std::int64_t> parse_int(const std::string& text);  // whole text, trimmed

}  // namespace quorvel::health::detail
