// Shared by the fault-injection tests: the process-wide log captured line by line (with
// the log folder deliberately unwritable, so console lines are all there is), waits with
// generous limits, and a run of one coroutine on a private event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger/logger.hpp"
#include "core/logger/logger_testing.hpp"

namespace quorvel::fault {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Every console line of the process-wide log, as written ("... [WARNING] adhoc: ...").
class ConsoleLog {
 public:
  static ConsoleLog& instance() {
    static ConsoleLog log;
    return log;
  }
  // Points PROGRAMDATA below a regular file, so the log folder cannot be created even by
  // root, and captures the console. Called once, before anything logs.
  void install(const std::string& scratch_file) {
    std::FILE* f = std::fopen(scratch_file.c_str(), "w");
    if (f) std::fclose(f);
    ::setenv("PROGRAMDATA", (scratch_file + "/programdata").c_str(), 1);
    logger::testing::Options o;
    o.console = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    logger::testing::reset(std::move(o));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every one of the pieces.
  int count(const std::vector<std::string>& pieces) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += matches(l, pieces);
    return n;
  }
  int count(const std::string& piece) const { return count(std::vector<std::string>{piece}); }
  bool wait(const std::vector<std::string>& pieces, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (matches(l, pieces)) return true;
      }
      return false;
    });
  }
  bool wait(const std::string& piece, std::chrono::milliseconds limit = 60s) {
    return wait(std::vector<std::string>{piece}, limit);
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += "  " + l;
    return out;
  }

 private:
  static bool matches(const std::string& line, const std::vector<std::string>& pieces) {
    for (const auto& p : pieces) {
      if (line.find(p) == std::string::npos) return false;
    }
    return true;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Waits for pred, polling; for conditions nothing signals.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs body on a private event loop on its own thread; a body still running after limit
// is a hang and fails the test.
template <class T>
T run_on_loop(std::function<asio::awaitable<T>()> body, std::chrono::seconds limit = 120s) {
  asio::io_context io;
  std::promise<T> result;
  auto future = result.get_future();
  asio::co_spawn(io, body(), [&](std::exception_ptr e, T value) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(value));
    }
  });
  std::thread runner([&] { io.run_for(limit); });
  const bool done = future.wait_for(limit + 5s) == std::future_status::ready;
  io.stop();
  runner.join();
  if (!done) throw std::runtime_error("the viewer's side did not finish in time");
  return future.get();
}

}  // namespace quorvel::fault
