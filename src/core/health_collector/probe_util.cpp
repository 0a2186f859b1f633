/*
 * Converts loosely typed WMI values, numbers and times into the forms the probes put in JSON. The
 * WMI helpers test which type a value holds and report an unusable one as an empty optional, null
 * or empty text, without throwing. The string-to-number paths accept only a string that is a
 * number from end to end after trimming. Rounding a non-finite number to a whole and formatting a
 * time outside the calendar's range throw SourceError instead.
 */
#include "core/health_collector/probe_util.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/text/utf8.hpp"

namespace quorvel::health {

const WmiValue& WmiObject::get(const std::string& name) const {
  // Static because a reference is returned: it must outlive the call, and all missing names can
  // share it.
  static const WmiValue null_value;
  auto it = props.find(name);
  return it == props.end() ? null_value : it->second;
}

// Rounds the exact binary value: 2.675 is stored slightly below that and gives 2.67 at two places,
// while 0.125 is a true tie and gives 0.12. Infinity, NaN and a result too long for the buffer
// come back unchanged.
double round_places(double value, int places) {
  if (!std::isfinite(value)) return value;
  // to_chars is correctly rounded (ties to even on the exact binary value); reading the
  // text back gives the nearest double, as a decimal rounding should.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
  if (r.ec != std::errc()) return value;
  double out = value;
  std::from_chars(buf, r.ptr, out);
  return out;
}

long long round_whole(double value) {
  if (!std::isfinite(value)) throw SourceError("cannot round a non-finite number");
  // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
  // gives 4.
  return static_cast<long long>(std::nearbyint(value));
}

std::string iso_local(double epoch_seconds) {
  double whole = 0;
  double frac = std::modf(epoch_seconds, &whole);
  auto t = static_cast<long long>(whole);
  auto us = static_cast<long long>(std::nearbyint(frac * 1e6));
  // Rounding can fill up the second: 1.9999996 gives 1000000 microseconds, which becomes second 2
  // with none left. modf keeps the sign, so -0.25 gives -250000 and is turned into second -1 plus
  // 750000.
  if (us >= 1000000) {
    t += 1;
    us -= 1000000;
  } else if (us < 0) {
    t -= 1;
    us += 1000000;
  }
  std::tm tm{};
  std::time_t tt = static_cast<std::time_t>(t);
#ifdef _WIN32
  if (localtime_s(&tm, &tt) != 0) throw SourceError("time out of range");
#else
  if (!localtime_r(&tt, &tm)) throw SourceError("time out of range");
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // Whole seconds carry no fraction; otherwise it has six digits, so 2500 microseconds prints as
  // ".002500".
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", us);
    out += buf;
  }
  return out;
}

std::string to_valid_utf8(const std::string& text) { return utf8::sanitize(text); }

namespace detail {

// A missing platform source counts as not Windows.
bool is_windows(Sources& s) { return s.platform && s.platform->system() == "Windows"; }

json wmi_json(const WmiValue& v) {
  if (auto* t = std::get_if<std::string>(&v)) return *t;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return nullptr;
}

std::optional<std::int64_t> parse_int(const std::string& text) {
  std::string t = strip(text);
  // from_chars rejects a leading plus sign, so it is removed first.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // The end pointer must reach the end of the text: "42 MB" stops after 42 and yields nothing, as
  // does a number too large for 64 bits.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> wmi_int(const WmiValue& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* t = std::get_if<std::string>(&v)) return parse_int(*t);
  if (auto* d = std::get_if<double>(&v)) {
    // The cast drops the fraction, so 3.9 becomes 3; NaN and infinity fall through to no value.
    if (std::isfinite(*d)) return static_cast<std::int64_t>(*d);
  }
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return std::nullopt;
}

// Unlike wmi_int, a bool yields no value here.
std::optional<double> wmi_double(const WmiValue& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* t = std::get_if<std::string>(&v)) {
    std::string s = strip(*t);
    double out = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) return out;
  }
  return std::nullopt;
}

std::string wmi_text(const WmiValue& v) {
  if (auto* t = std::get_if<std::string>(&v)) return *t;
  if (std::holds_alternative<std::monostate>(v)) return "";
  // Numbers and bools become their JSON text, such as "42" or "true".
  return wmi_json(v).dump();
}

json stripped_or_null(const WmiValue& v) {
  std::string t = strip(wmi_text(v));
  // Text made only of white space also ends up as null.
  if (t.empty()) return nullptr;
  return t;
}

std::string stripped_or_empty(const WmiValue& v) { return strip(wmi_text(v)); }

}  // namespace detail
}  // namespace quorvel::health
