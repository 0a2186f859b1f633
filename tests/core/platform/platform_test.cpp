#include <gtest/gtest.h>

#include <string>

#include "core/platform/os_version.hpp"
#ifdef _WIN32
#include "core/platform/win32_error.hpp"
#endif

namespace quorvel::platform {
namespace {

// The one naming table the PIN check and the health snapshot share. Windows 11 still reports
// 10.0; only the build tells it apart.
TEST(WindowsRelease, NamesEachReleaseAsPeopleDo) {
  struct Case {
    WindowsVersion v;
    const char* release;
    const char* version;
  };
  const Case cases[] = {
      {{10, 0, 22631}, "11", "10.0.22631"},
      {{10, 0, 22000}, "11", "10.0.22000"},
      {{10, 0, 21999}, "10", "10.0.21999"},
      {{10, 0, 19045}, "10", "10.0.19045"},
      {{10, 0, 10240}, "10", "10.0.10240"},
      {{6, 3, 9600}, "8.1", "6.3.9600"},
      {{6, 2, 9200}, "8", "6.2.9200"},
      {{6, 1, 7601}, "7", "6.1.7601"},
      {{6, 0, 6002}, "Vista", "6.0.6002"},
      {{6, 4, 9841}, "6.4", "6.4.9841"},  // a preview numbering no release kept
      {{5, 1, 2600}, "5.1", "5.1.2600"},
      {{11, 0, 30000}, "11.0", "11.0.30000"},  // a future major number is not guessed at
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_release_name(c.v), c.release) << c.version;
    EXPECT_EQ(windows_version_text(c.v), c.version);
  }
}

#ifdef _WIN32
TEST(WindowsRelease, ReadsTheRunningSystem) {
  const auto v = windows_version();
  ASSERT_TRUE(v.has_value());
  EXPECT_GE(v->major, 6u);
  EXPECT_FALSE(windows_release_name(*v).empty());
}

TEST(Win32Error, TextCarriesTheCodeWithOrWithoutAMessage) {
  // A system code: the message, without its line break and full stop, then the number.
  const std::string found = win32_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_NE(found.find("(error 2)"), std::string::npos) << found;
  EXPECT_NE(found.back(), '\n');
  EXPECT_EQ(found.find(".  (error"), std::string::npos) << found;
  const std::string message = win32_error_message(ERROR_FILE_NOT_FOUND);
  if (!message.empty()) {
    EXPECT_EQ(found, message + " (error 2)");
    EXPECT_NE(message.back(), '.');
  }

  // A code no table knows: the number alone, or our own text when one is given.
  constexpr DWORD unknown = 0x2000ABCD;  // customer bit set: never a system code
  EXPECT_EQ(win32_error_message(unknown), "");
  EXPECT_EQ(win32_error_text(unknown), "error " + std::to_string(unknown));
  EXPECT_EQ(win32_error_text(unknown, nullptr, "Our own text"),
            "Our own text (error " + std::to_string(unknown) + ")");
}
#else
TEST(Uname, ReadsTheRunningKernel) {
  const UnameInfo u = read_uname();
  EXPECT_EQ(u.sysname, "Linux");
  EXPECT_FALSE(u.release.empty());
  EXPECT_FALSE(u.machine.empty());
}
#endif

}  // namespace
}  // namespace quorvel::platform
