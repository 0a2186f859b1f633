/*
 * Drives the quorvel logger end to end and checks line format, thresholds, log path, rotation, and
 * what happens when the file system refuses or a link sits where the log belongs. The fixtures
 * point PROGRAMDATA at a folder of their own, put the logger back to unconfigured and capture
 * console lines in a string; the next get_logger or set_level configures it again. Tests then log
 * records and compare the log file, its ".1" backup and the captured console. Configuration is
 * shared by the whole process, so a test must reset before it removes the log file or changes the
 * limit. Refused moves and opens come from scripted file operations, given either to a bare
 * RotatingFileSink or to the full logger.
 */
#include "core/logger/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

#include "core/logger/log_sinks.hpp"
#include "core/logger/logger_testing.hpp"

namespace fs = std::filesystem;
namespace logger = quorvel::logger;

namespace {

// Takes UTF-8 on both platforms. Windows needs the wide call: a narrow one would read the bytes in
// the active code page and spoil a folder name such as the "données Ω" used below.
void set_program_data(const std::string& utf8) {
#ifdef _WIN32
  const fs::path p(std::u8string(utf8.begin(), utf8.end()));
  _wputenv_s(L"PROGRAMDATA", p.c_str());
#else
  setenv("PROGRAMDATA", utf8.c_str(), 1);
#endif
}

void unset_program_data() {
#ifdef _WIN32
  // The Microsoft C runtime removes a variable that is given an empty value, so this has the same
  // effect as unsetenv.
  _wputenv_s(L"PROGRAMDATA", L"");
#else
  unsetenv("PROGRAMDATA");
#endif
}

// Copies the char8_t string byte for byte into a std::string. On Windows p.string() would convert
// to the active code page instead, and comparisons with get_log_path would break for non-ASCII
// folders.
std::string to_utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Binary mode keeps a carriage return visible to the tests instead of letting Windows drop it. A
// file that does not exist gives no lines rather than an error, so a missing file shows up as a
// wrong count.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string file_contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own program-data folder and a fresh configuration whose console
// output is captured.
class LoggerTest : public ::testing::Test {
 protected:
  // The seed, the fixture's address and a counter together keep folder names apart between tests
  // and between test processes. The variable is set before reset so that the configuration made by
  // the next logger call already finds the new folder.
  void SetUp() override {
    static int counter = 0;
    root_ =
        fs::temp_directory_path() /
        ("quorvel-logger-test-" +
         std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    fs::create_directories(root_);
    set_program_data(to_utf8(root_));
    reset();
  }

  void TearDown() override {
    // Must come before the folder is removed: it closes the log file, which Windows would
    // otherwise refuse to delete. It also drops the console callback, which holds a pointer to
    // this fixture and must not outlive it.
    logger::testing::reset(quorvel::logger::testing::unconfigured());
    std::error_code ec;
    // The error_code overload keeps a folder that cannot be removed from throwing out of the
    // teardown.
    fs::remove_all(root_, ec);
  }

  // Unconfigured afterwards: the next get_logger or set_level configures, as in a new process.
  void reset(std::uint64_t max_bytes = logger::MAX_BYTES) {
    console_.clear();
    logger::testing::reset({max_bytes,
                            [this](std::string_view line) {
                              // Tests log from several threads while console_ is one plain string,
                              // so writer and reader both take console_mutex_. Nothing is added
                              // between lines: each arrives with its own newline, which
                              // split_lines relies on.
                              std::lock_guard lock(console_mutex_);
                              console_.append(line);
                            },
                            false,
                            {}});
  }

  fs::path log_file() const { return root_ / "QUORVEL" / "logs" / "quorvel.log"; }
  std::vector<std::string> console_lines() {
    std::lock_guard lock(console_mutex_);
    return split_lines(console_);
  }

  fs::path root_;
  std::mutex console_mutex_;
  std::string console_;
};

// Group 1 is the level, group 2 the logger name up to the first colon after it, group 3 the
// message. Since "." matches neither "\r" nor "\n" and regex_match needs the whole string, a line
// with a stray carriage return fails too.
const std::regex kLine(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] ([^:]+): (.*)$)");

// With no set_level call the file takes all five records, DEBUG included, and the console the four
// from INFO up. So console[0] is compared with file[1], and the whole text must agree, time stamp
// included.
TEST_F(LoggerTest, LinesHaveTheFormatAndEachOutputItsThreshold) {
  auto log = logger::get_logger("adhoc");
  log->debug("d {}", 1);
  log->info("i {}", 2);
  log->warn("w {}", 3);
  log->error("e {}", 4);
  log->critical("c {}", 5);

  const auto file = read_lines(log_file());
  ASSERT_EQ(file.size(), 5u);
  const char* expected[][2] = {
      {"DEBUG", "d 1"}, {"INFO", "i 2"}, {"WARNING", "w 3"}, {"ERROR", "e 4"}, {"CRITICAL", "c 5"}};
  for (std::size_t i = 0; i < file.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file[i], m, kLine)) << file[i];
    EXPECT_EQ(m[1], expected[i][0]);
    EXPECT_EQ(m[2], "adhoc");
    EXPECT_EQ(m[3], expected[i][1]);
  }
  // The console starts at INFO.
  const auto console = console_lines();
  ASSERT_EQ(console.size(), 4u);
  EXPECT_EQ(console[0], file[1]);
  EXPECT_EQ(console[3], file[4]);
}

TEST_F(LoggerTest, DefaultNameIsTheFamilyName) {
  logger::get_logger()->info("hello");
  const auto file = read_lines(log_file());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_NE(file[0].find("[INFO] QUORVEL: hello"), std::string::npos) << file[0];
}

// Configuring again on a later call would attach the outputs a second time and each record would
// appear more than once. Two records giving exactly two lines in the file and two on the console
// rules that out after 60 calls.
TEST_F(LoggerTest, ConfiguredOnceNoMatterHowOftenLoggersAreRequested) {
  for (int i = 0; i < 20; ++i) {
    logger::get_logger("adhoc");
    logger::get_logger("adhoc_session");
    logger::set_level("DEBUG");
  }
  logger::get_logger("adhoc")->info("one");
  logger::get_logger("adhoc_session")->info("two");
  EXPECT_EQ(read_lines(log_file()).size(), 2u);
  EXPECT_EQ(console_lines().size(), 2u);
  EXPECT_EQ(logger::get_logger("adhoc"), logger::get_logger("adhoc"));
}

TEST_F(LoggerTest, LogPathFollowsProgramData) {
  EXPECT_EQ(logger::get_log_path(), to_utf8(log_file()));
  logger::get_logger("adhoc")->info("x");
  EXPECT_TRUE(fs::exists(log_file()));
}

// Uses no fixture because it needs the variable to be absent. It only asks for the path and logs
// nothing, so it creates no records in the real default folder.
TEST(LoggerPath, DefaultsWhenProgramDataIsUnset) {
  unset_program_data();
  logger::testing::reset(quorvel::logger::testing::unconfigured());
#ifdef _WIN32
  EXPECT_EQ(logger::get_log_path(), "C:\\ProgramData\\QUORVEL\\logs\\quorvel.log");
#else
  EXPECT_EQ(logger::get_log_path(), "/var/tmp/QUORVEL/logs/quorvel.log");
#endif
}

// Covers both places where encoding matters: the folder name, which passes through the environment
// and back out of get_log_path, and the message text, which must reach the file as the same UTF-8
// bytes.
TEST_F(LoggerTest, NonAsciiProgramDataFolderWorks) {
  const fs::path odd = root_ / fs::path(u8"données Ω");
  set_program_data(to_utf8(odd));
  reset();
  logger::get_logger("adhoc")->info("é ü 漢字");
  const auto lines = read_lines(odd / "QUORVEL" / "logs" / "quorvel.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("adhoc: é ü 漢字"), std::string::npos);
  EXPECT_EQ(logger::get_log_path(), to_utf8(odd / "QUORVEL" / "logs" / "quorvel.log"));
}

// What one set_level name lets through. The two info and warning flags hold for file and console
// alike; DEBUG has a flag for the file only, because the console must not show it at any level.
// warning_passes defaults to true, so just the "error" row spells it out.
struct LevelCase {
  const char* name;
  bool info_passes;
  bool debug_reaches_file;
  bool warning_passes = true;
};

// Shows two things that are easy to miss. "warn" is not an accepted name and falls back to INFO
// like any unknown one. That fallback also raises the file's threshold: without set_level the file
// takes DEBUG records, after an unknown name it does not.
TEST_F(LoggerTest, SetLevelIgnoresCaseAndFallsBackToInfo) {
  const LevelCase cases[] = {
      {"warning", false, false}, {"WARNING", false, false},
      {"WaRnInG", false, false}, {"error", false, false, false},
      {"debug", true, true},     {"no-such-level", true, false},
      {"", true, false},         {"warn", true, false},
  };
  for (const auto& c : cases) {
    reset();
    // Removes the previous case's records, which would otherwise satisfy the searches below. It
    // works only after reset, which has closed the file.
    fs::remove(log_file());
    logger::set_level(c.name);
    auto log = logger::get_logger("adhoc");
    log->debug("debug record");
    log->info("info record");
    log->warn("warning record");
    const auto file = read_lines(log_file());
    const auto console = console_lines();
    auto has = [](const std::vector<std::string>& lines, const std::string& text) {
      for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
      return false;
    };
    EXPECT_EQ(has(file, "info record"), c.info_passes) << c.name;
    EXPECT_EQ(has(console, "info record"), c.info_passes) << c.name;
    EXPECT_EQ(has(file, "debug record"), c.debug_reaches_file) << c.name;
    EXPECT_FALSE(has(console, "debug record")) << c.name;
    EXPECT_EQ(has(file, "warning record"), c.warning_passes) << c.name;
    EXPECT_EQ(has(console, "warning record"), c.warning_passes) << c.name;
  }
}

// The level belongs to the shared configuration, not to a logger: "before" was handed out ahead of
// set_level and must still drop its warning. Two of the four records remain.
TEST_F(LoggerTest, LevelAppliesToLoggersCreatedBeforeAndAfter) {
  auto before = logger::get_logger("before");
  logger::set_level("ERROR");
  auto after = logger::get_logger("after");
  before->warn("hidden");
  after->warn("hidden");
  before->error("shown");
  after->error("shown");
  EXPECT_EQ(read_lines(log_file()).size(), 2u);
}

TEST_F(LoggerTest, UnwritableFolderLeavesConsoleOnlyWithOneWarning) {
  // A regular file where a folder should be: fails for every user, root included.
  const fs::path blocker = root_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  set_program_data(to_utf8(blocker));
  reset();

  for (int i = 0; i < 3; ++i) logger::get_logger("adhoc")->info("still logging {}", i);
  logger::set_level("info");

  const auto console = console_lines();
  // One warning and three records. Neither the repeated get_logger calls nor the later set_level
  // may try the folder again and warn a second time, and the warning comes ahead of the first
  // record.
  ASSERT_EQ(console.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(console[0], m, kLine)) << console[0];
  EXPECT_EQ(m[1], "WARNING");
  const std::string expected_start =
      "Could not create log file at " + logger::get_log_path() + ": ";
  // rfind with position 0 looks only at the start of the string, so this is a prefix test. The
  // system's error text after the prefix varies by platform; the next check asks only that there
  // is some.
  EXPECT_EQ(m[3].str().rfind(expected_start, 0), 0u) << m[3];
  EXPECT_GT(m[3].str().size(), expected_start.size()) << "the error text is missing";
  EXPECT_NE(console[3].find("adhoc: still logging 2"), std::string::npos);
  EXPECT_FALSE(fs::exists(blocker / "QUORVEL"));
}

// Long records make it likely that two unsynchronised writes would overlap. SetUp leaves the
// logger unconfigured, so the eight threads also race to configure it with their first get_logger;
// a double configuration would show as more than 8 * 300 = 2400 lines.
TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kRecords = 300;
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto log = logger::get_logger("thread" + std::to_string(t));
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRecords; ++i) log->info("{} {} {}", t, i, filler);
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  const std::regex record(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] thread(\d): (\d) (\d+) x{300}$)");
  for (const auto& lines : {read_lines(log_file()), console_lines()}) {
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, record)) << l.substr(0, 120);
      const int t = std::stoi(m[2]);
      // The thread number stands in the logger name and again in the message. If they differ,
      // parts of two records were joined into one line.
      EXPECT_EQ(std::stoi(m[1]), t);
      EXPECT_EQ(std::stoi(m[3]), next[t]++);  // each thread's records in its own order
    }
  }
}

// Rotation: records of one fixed length L, so the threshold can be placed exactly.
class RotationTest : public LoggerTest {
 protected:
  // Measures one line instead of computing it, so the tests do not depend on the format's exact
  // width. The result holds for other records too because write pads numbers to three digits. It
  // leaves the logger unconfigured and no log file behind, so the caller must reset again with its
  // own limit.
  std::size_t line_length() {
    reset();
    logger::get_logger("rot")->info("record 000");
    const auto size = fs::file_size(log_file());
    reset();  // closes the file before it is removed (Windows refuses to remove open files)
    fs::remove(log_file());
    return size;
  }
  void write(int from, int to) {
    auto log = logger::get_logger("rot");
    for (int i = from; i < to; ++i) log->info("record {:03}", i);
  }
  // The += on a path appends plain text, giving "quorvel.log.1"; the / operator would make ".1" an
  // entry inside a folder called quorvel.log.
  fs::path backup() const { return fs::path(log_file()) += ".1"; }
  fs::path second_backup() const { return fs::path(log_file()) += ".2"; }
};

// One limit and the split of records it must give. With L = 43 bytes, for example, the first row's
// limit is 4 * 43 + 1 = 173; four lines take 172, stay below it and cause no rotation.
struct RotationCase {
  const char* what;
  int max_in_lines;  // max_bytes = max_in_lines * L + extra
  int extra;
  int written;
  int expect_in_backup;
  int expect_in_file;
};

// The rule checked is that a record rotates the file first if the size with that record would be
// equal to or above the limit. With four lines and a limit of 4 * L, the fourth would reach it
// exactly, so three go to the backup and one starts the new file. A fifth line under 4 * L + 1
// likewise leaves four and one.
TEST_F(RotationTest, RotatesWhenARecordWouldReachTheLimit) {
  const std::size_t L = line_length();
  const RotationCase cases[] = {
      {"below the limit", 4, 1, 4, 0, 4},
      {"a record that would reach the limit exactly rotates", 4, 0, 4, 3, 1},
      {"one byte short of the limit is kept", 4, 1, 5, 4, 1},
      {"a record crossing the limit rotates", 4, -1, 4, 3, 1},
  };
  for (const auto& c : cases) {
    // Computed in signed 64-bit so that an extra of -1 takes one byte off the limit before the
    // result becomes unsigned.
    reset(static_cast<std::uint64_t>(
        static_cast<std::int64_t>(c.max_in_lines) * static_cast<std::int64_t>(L) + c.extra));
    // The sink counts what an existing file already holds, so leftovers of the previous case would
    // move the point of rotation.
    fs::remove(log_file());
    fs::remove(backup());
    write(0, c.written);
    const auto main_lines = read_lines(log_file());
    EXPECT_EQ(main_lines.size(), static_cast<std::size_t>(c.expect_in_file)) << c.what;
    if (c.expect_in_backup == 0) {
      EXPECT_FALSE(fs::exists(backup())) << c.what;
    } else {
      const auto old_lines = read_lines(backup());
      ASSERT_EQ(old_lines.size(), static_cast<std::size_t>(c.expect_in_backup)) << c.what;
      EXPECT_NE(old_lines.front().find("record 000"), std::string::npos) << c.what;
      EXPECT_NE(main_lines.back().find("record " + fmt::format("{:03}", c.written - 1)),
                std::string::npos)
          << c.what;
      EXPECT_LT(fs::file_size(backup()),
                static_cast<std::uintmax_t>(c.max_in_lines * static_cast<long>(L) + c.extra))
          << c.what;
    }
  }
}

// Seven records cause three rotations, at 2, 4 and 6. Each must overwrite the last backup, so 000
// to 003 are gone at the end and just the two newest files remain.
TEST_F(RotationTest, BackupIsReplacedAndThereIsNeverASecond) {
  const std::size_t L = line_length();
  reset(3 * L);  // two records per file: the third would reach the limit
  write(0, 7);   // files: [0 1] [2 3] [4 5] [6]
  EXPECT_FALSE(fs::exists(second_backup()));
  const auto old_lines = read_lines(backup());
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_NE(old_lines[0].find("record 004"), std::string::npos);
  EXPECT_NE(old_lines[1].find("record 005"), std::string::npos);
  const auto main_lines = read_lines(log_file());
  ASSERT_EQ(main_lines.size(), 1u);
  EXPECT_NE(main_lines[0].find("record 006"), std::string::npos);
  // Nothing else appeared in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(log_file().parent_path())) ++entries;
  EXPECT_EQ(entries, 2);
}

// Checking the size, rotating and writing must act as one step across threads, or a file could
// pass the limit or a line be split. The limit of 20 * L admits 19 lines, since the twentieth
// would reach it. The 1000 records therefore fill 52 files of 19 and leave 12 in the current one.
TEST_F(RotationTest, ThreadsWritingAcrossRotationsKeepWholeLinesAndTheLimit) {
  const std::size_t L = line_length();
  const std::uint64_t max = 20 * L;
  reset(max);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { write(0, 250); });
  for (auto& th : threads) th.join();
  const std::regex record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] rot: record \d{3}$)");
  for (const auto& f : {log_file(), backup()}) {
    EXPECT_LT(fs::file_size(f), max) << f;
    const auto lines = read_lines(f);
    EXPECT_FALSE(lines.empty()) << f;
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, record)) << l;
  }
  EXPECT_EQ(read_lines(backup()).size(), 19u) << "a rotated file is full up to the limit";
  EXPECT_FALSE(fs::exists(second_backup()));
}

// The record from the first configuration must count towards the limit: L on disk plus two more
// lines reach 3 * L, so the third record rotates. If counting began at zero, the size would seem
// to be 2 * L and all three would stay in one file.
TEST_F(RotationTest, AppendsToAnExistingFileAndCountsItsSize) {
  const std::size_t L = line_length();
  reset(3 * L);
  write(0, 1);
  reset(3 * L);  // a new process finds one record already in the file
  write(1, 3);
  EXPECT_EQ(read_lines(backup()).size(), 2u);
  EXPECT_EQ(read_lines(log_file()).size(), 1u);
}

// Rotation when the file system says no: the sink's file operations are scripted.
class FailingFilesTest : public LoggerTest {
 protected:
  // Real operations, except that each refuses while its counter is above zero.
  quorvel::logger::detail::FileOps ops() {
    // Captured by value in both lambdas, because they are called long after this function has
    // returned. They also hold this, so a sink made with them must be gone before the fixture is.
    auto real = quorvel::logger::detail::FileOps::system();
    quorvel::logger::detail::FileOps o;
    o.open = [this, real](const fs::path& f, const char* mode) -> std::FILE* {
      // Counts refused attempts as well, which lets a test prove that the sink did not even try to
      // open the file.
      ++opens_;
      if (refuse_open_ > 0) {
        --refuse_open_;
        // The open operation reports failure through a null result, so the reason has to travel in
        // errno, as with fopen.
        errno = open_errno_;
        return nullptr;
      }
      return real.open(f, mode);
    };
    o.replace = [this, real](const fs::path& from, const fs::path& to) -> std::error_code {
      if (refuse_replace_ > 0) {
        --refuse_replace_;
        return std::make_error_code(replace_errc_);
      }
      return real.replace(from, to);
    };
    return o;
  }
  // Builds a sink directly, past the global configuration, so the test sees its warnings as plain
  // strings in warnings_ and decides when the file is closed by dropping the logger.
  std::shared_ptr<spdlog::logger> sink_logger(std::uint64_t max_bytes) {
    auto sink = std::make_shared<quorvel::logger::detail::RotatingFileSink>(
        file_, max_bytes, ops(), [this](const std::string& m) { warnings_.push_back(m); });
    return std::make_shared<spdlog::logger>("rot", sink);
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Turns lines into a short text such as "r0,r1," by keeping what follows "rot: ", whose length
  // is the 5. Every line passed in must contain that prefix, which is why the hand-written "old"
  // line has the full layout.
  static std::string lines_of(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& l : v) out += l.substr(l.find("rot: ") + 5) + ",";
    return out;
  }
  void SetUp() override {
    LoggerTest::SetUp();
    file_ = root_ / "sink.log";
    backup_ = root_ / "sink.log.1";
  }

  fs::path file_, backup_;
  int refuse_open_ = 0, refuse_replace_ = 0, opens_ = 0;
  int open_errno_ = EACCES;
  std::errc replace_errc_ = std::errc::permission_denied;
  std::vector<std::string> warnings_;
};

// A limit of 2.5 lines keeps two records per file, as the third would make 3 * L. In the second
// case the move fails at r2, which is appended instead; r3 tries again and sends r0 to r2 to the
// backup. Rotations then follow at r5, r7 and r9, leaving r9 alone in the file and r7 and r8 in
// the backup.
TEST_F(FailingFilesTest, FailuresAtTheThresholdLoseNeitherRecordsNorTheBackup) {
  // Records "r0".."r9" of one length; the limit holds two and a half of them, so every
  // third record rotates. The plan says, before each record, what the file system refuses.
  struct Step {
    int refuse_replace, refuse_open;
  };
  struct Case {
    const char* what;
    std::vector<Step> plan;  // one per record; records past the plan see no failures
    const char* file;        // records in the file at the end
    const char* backup;      // records in the backup ("old" = the backup that was there before)
    std::vector<const char*> warnings;
  };
  const Case cases[] = {
      {"no failures", {}, "r8,r9,", "r6,r7,", {}},
      {"a failed move keeps appending and keeps the old backup",
       {{0, 0}, {0, 0}, {1, 0}},
       "r9,",  // the next record rotated: r0..r2 went to the backup then
       "r7,r8,",
       {"Log rotation failed: "}},
      {"a move that keeps failing grows the file and never touches the backup",
       {{0, 0}, {0, 0}, {100, 0}},
       "r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,",
       "old,",
       {"Log rotation failed: "}},
      {"a failed move then a failed reopen pauses file logging, then resumes",
       {{0, 0}, {0, 0}, {100, 2}},
       "r0,r1,r4,r5,r6,r7,r8,r9,",  // r2 and r3 found no file; r4 reopened it
       "old,",
       {"Log rotation failed: ", "File logging stopped: ", "File logging resumed at "}},
      {"the new file cannot be created: paused until it can",
       {{0, 0}, {0, 0}, {0, 3}},
       "r9,",  // r2 to r4 found no file; r5 started it
       "r7,r8,",
       {"File logging stopped: ", "File logging resumed at "}},
  };
  for (const auto& c : cases) {
    fs::remove(file_);
    std::ofstream(backup_, std::ios::binary) << "0000-00-00 00:00:00 [INFO] rot: old\n";
    warnings_.clear();
    refuse_open_ = refuse_replace_ = 0;
    {
      // This sink exists only to measure a line. Its scope closes the file before it is sized and
      // removed; all ten messages are two characters long, so the length holds for each.
      auto log = sink_logger(0);  // sized below
      log->info("r0");
      log->flush();
    }
    const auto L = fs::file_size(file_);
    fs::remove(file_);
    warnings_.clear();
    auto log = sink_logger(L * 5 / 2);
    for (int i = 0; i < 10; ++i) {
      if (i < static_cast<int>(c.plan.size())) {
        refuse_replace_ = c.plan[i].refuse_replace;
        // Unlike the move counter, this one is not cleared after the record, so it runs on past
        // the plan. In the fourth case its 2 covers the reopen at r2 and the attempt at r3, and r4
        // succeeds.
        refuse_open_ = c.plan[i].refuse_open;
      }
      log->info("r{}", i);
      // A count of 100 means the move keeps failing to the end: the eight attempts from r2 to r9
      // cannot use it up. Smaller counts apply to their own record only.
      if (i < static_cast<int>(c.plan.size()) && c.plan[i].refuse_replace < 100)
        refuse_replace_ = 0;
    }
    log.reset();
    EXPECT_EQ(lines_of(read_lines(file_)), c.file) << c.what;
    EXPECT_EQ(lines_of(read_lines(backup_)), c.backup) << c.what;
    ASSERT_EQ(warnings_.size(), c.warnings.size()) << c.what;
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_EQ(warnings_[i].rfind(c.warnings[i], 0), 0u) << c.what << ": " << warnings_[i];
  }
}

// Runs the scripted failures through the full logger to see the sink's warnings arrive as console
// lines from "root". The limit is twice the "first" line, and "record 0" is longer than that line,
// so it already triggers the move. The move and the reopen fail, records 1 and 2 find no file, and
// record 3 reopens it. Records 0 to 2 are thus missing from the file.
TEST_F(FailingFilesTest, StoppedAndResumedFileLoggingIsOneConsoleWarningEach) {
  const fs::path file = log_file();
  reset();
  logger::get_logger("rot")->info("first");
  const auto L = fs::file_size(file);
  refuse_replace_ = 0;
  auto o = ops();
  logger::testing::Options options{2 * L,
                                   [this](std::string_view line) {
                                     std::lock_guard lock(console_mutex_);
                                     console_.append(line);
                                   },
                                   true, o};
  console_.clear();
  logger::testing::reset(options);
  auto log = logger::get_logger("rot");
  // The refusals start only now, after the logger is configured; earlier they would hit the first
  // opening of the log instead of the rotation.
  refuse_replace_ = 1000;
  refuse_open_ = 3;  // the reopen after the failed move, then records 1 and 2
  for (int i = 0; i < 5; ++i) log->info("record {}", i);
  std::vector<std::string> warnings;
  for (const auto& l : console_lines())
    if (l.find("[WARNING] root: ") != std::string::npos)
      warnings.push_back(l.substr(l.find("root: ") + 6));
  ASSERT_EQ(warnings.size(), 3u) << console_;
  EXPECT_EQ(warnings[0].rfind("Log rotation failed: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("File logging stopped: ", 0), 0u) << warnings[1];
  EXPECT_EQ(warnings[2], "File logging resumed at " + logger::get_log_path());
  for (const auto& l : console_lines()) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  // The file has what came before the pause and what came after it.
  std::string in_file;
  // The first colon followed by a space comes after the logger name, since those in the time of
  // day are followed by digits.
  for (const auto& l : read_lines(file)) in_file += l.substr(l.find(": ") + 2) + ",";
  EXPECT_EQ(in_file, "first,record 3,record 4,");
}

// A link where the log belongs (the system's operations say ELOOP or EMLINK) ends file
// logging for good: one warning, no file touched again, no retry with each record.
TEST_F(FailingFilesTest, ALinkWhereTheLogBelongsStopsFileLoggingForGoodWithOneWarning) {
  struct Case {
    const char* what;
    int open_errno;          // for the reopen after the move
    std::errc replace_errc;  // for the move
    bool move_refused;
  };
  const Case cases[] = {
      {"the move finds a link", EACCES, std::errc::too_many_symbolic_link_levels, true},
      {"the new file is a link", ELOOP, std::errc::permission_denied, false},
      {"the new file has another hard link", EMLINK, std::errc::permission_denied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file_);
    fs::remove(backup_);
    warnings_.clear();
    refuse_open_ = refuse_replace_ = opens_ = 0;
    open_errno_ = c.open_errno;
    replace_errc_ = c.replace_errc;
    {
      auto log = sink_logger(0);
      log->info("r0");
    }
    const auto L = fs::file_size(file_);
    fs::remove(file_);
    auto log = sink_logger(L * 5 / 2);  // the third record rotates
    log->info("r0");
    log->info("r1");
    if (c.move_refused)
      refuse_replace_ = 1;
    else
      refuse_open_ = 1;
    // Taken just before r2, the record that rotates. From here the sink may open the file once if
    // the move succeeded, and not at all if the move itself met the link; r3 to r9 must not add a
    // try.
    const int opens_before = opens_;
    for (int i = 2; i < 10; ++i) log->info("r{}", i);
    log.reset();
    EXPECT_EQ(opens_, opens_before + (c.move_refused ? 0 : 1)) << "opened again after the refusal";
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0].rfind("File logging stopped for good: ", 0), 0u) << warnings_[0];
    // What was written before stays where it was; nothing after goes to any file.
    EXPECT_EQ(lines_of(read_lines(c.move_refused ? file_ : backup_)), "r0,r1,");
    if (!c.move_refused) {
      EXPECT_FALSE(fs::exists(file_));
    }
  }
}

// The real file system: links planted where the log belongs are never written through,
// moved or followed; the log goes to the console with one warning.
TEST_F(LoggerTest, NeverWritesThroughALinkWhereTheLogBelongs) {
  const fs::path victim_dir = root_ / "elsewhere";
  const fs::path victim = root_ / "victim.txt";
  const fs::path logs = root_ / "QUORVEL" / "logs";
  struct Case {
    const char* what;
    std::function<void(std::error_code&)> plant;
    std::uint64_t max_bytes;
  };
  const Case cases[] = {
      {"the log folder is a link to another folder",
       [&](std::error_code& ec) {
         fs::create_directories(logs.parent_path());
         fs::create_directory_symlink(victim_dir, logs, ec);
       },
       logger::MAX_BYTES},
      {"the program's folder is a link to another folder",
       [&](std::error_code& ec) {
         fs::create_directories(victim_dir / "logs");
         fs::create_directory_symlink(victim_dir, logs.parent_path(), ec);
       },
       logger::MAX_BYTES},
      {"the log file is a hard link to another file",
       [&](std::error_code& ec) {
         fs::create_directories(logs);
         fs::create_hard_link(victim, log_file(), ec);
       },
       logger::MAX_BYTES},
      {"the log file is a symbolic link to another file",
       [&](std::error_code& ec) {
         fs::create_directories(logs);
         fs::create_symlink(victim, log_file(), ec);
       },
       logger::MAX_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // remove_all deletes a link itself and does not descend into its target, so clearing the
    // previous case leaves the linked folder to the next line.
    fs::remove_all(root_ / "QUORVEL", ec);
    fs::remove_all(victim_dir, ec);
    fs::create_directories(victim_dir);
    std::ofstream(victim, std::ios::binary | std::ios::trunc) << "not the log\n";
    ec.clear();
    c.plant(ec);
    // Making symbolic links can need a privilege on Windows, and some file systems have no links
    // at all. Such a case is reported and passed over rather than failed.
    if (ec) {
      std::cout << "skipped (" << c.what << "): the link cannot be made here: " << ec.message()
                << std::endl;
      continue;
    }
    reset(c.max_bytes);
    for (int i = 0; i < 3; ++i) logger::get_logger("adhoc")->info("record {}", i);
    // Calls the logger's own reset, not the fixture's, which would clear console_ before the
    // checks below read it.
    logger::testing::reset(logger::testing::unconfigured());  // closes the file, if any

    int warnings = 0;
    for (const auto& l : console_lines())
      if (l.find("[WARNING]") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1) << console_;
    EXPECT_NE(console_.find("link"), std::string::npos) << console_;
    EXPECT_NE(console_.find("adhoc: record 2"), std::string::npos);
    EXPECT_EQ(file_contents(victim), "not the log\n");
    std::size_t in_victim_dir = 0;
    // Only regular files count, because the second case itself creates a "logs" folder in there.
    for (const auto& e : fs::recursive_directory_iterator(victim_dir))
      if (e.is_regular_file()) ++in_victim_dir;
    EXPECT_EQ(in_victim_dir, 0u) << "a file was written in the folder a link pointed at";
  }
}

// Rotation replaces the backup's name, never what a link there points at.
TEST_F(LoggerTest, RotationReplacesALinkAtTheBackupNameNotItsTarget) {
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "not the log\n";
  fs::create_directories(log_file().parent_path());
  fs::path backup = log_file();
  backup += ".1";
  std::error_code ec;
  fs::create_hard_link(victim, backup, ec);
  ASSERT_FALSE(ec) << ec.message();
  reset(200);
  for (int i = 0; i < 10; ++i) logger::get_logger("adhoc")->info("record {} of a few", i);
  logger::testing::reset(logger::testing::unconfigured());
  EXPECT_EQ(file_contents(victim), "not the log\n");
  EXPECT_NE(file_contents(backup).find("record"), std::string::npos);
}

#ifdef _WIN32
// Returns the folder's access list in SDDL text form, or "(unreadable)" on failure, which equals
// no expected list. The dacl pointer refers to memory inside sd, so only sd and the text are
// freed, both with LocalFree as these calls require.
std::wstring dacl_text(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return L"(unreadable)";
  wchar_t* text = nullptr;
  std::wstring out = L"(unreadable)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

TEST_F(LoggerTest, TheLogFoldersGetAnExplicitDacl) {
  // Whether this file system keeps a folder's security descriptor at all (Wine keeps it in
  // an extended attribute, which not every file system under it has).
  const fs::path probe = root_ / "probe";
  PSECURITY_DESCRIPTOR probe_sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;FA;;;CO)", SDDL_REVISION_1,
      &probe_sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, probe_sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(probe.c_str(), &sa));
  LocalFree(probe_sd);
  if (dacl_text(probe) != L"D:P(A;OICI;FA;;;SY)")
    GTEST_SKIP() << "this file system does not keep a folder's DACL (read back "
                 << fs::path(dacl_text(probe)).string() << "): check on Windows";

  logger::get_logger("adhoc")->info("x");
  // Both folders share the SYSTEM and Administrators entries and differ in what follows. The inner
  // one also has a creator-owner entry marked OIIO, which is inherited by files made there and
  // does not apply to the folder itself. The P in the expected text means that entries of the
  // parent folder are not inherited.
  for (const auto& [folder, users] :
       {std::pair{log_file().parent_path(), L"(A;;0x1200ab;;;BU)(A;OIIO;FA;;;CO)"},
        std::pair{log_file().parent_path().parent_path(), L"(A;;0x1200a9;;;BU)"}}) {
    const std::wstring sddl = dacl_text(folder);
    const std::wstring want = std::wstring(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") + users;
    EXPECT_EQ(sddl, want) << fs::path(folder).string();
  }
}
#endif

}  // namespace
