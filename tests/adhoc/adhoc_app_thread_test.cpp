// The window-thread checks of AdhocApp, and that the sanitizer trees build them (and the
// session's loop checks, plain asserts) in: a check compiled out there checks nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "adhoc/adhoc_app.hpp"
#include "support/fake_toolkit.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros itself, while Clang reports sanitizers through __has_feature; that
// query sits in a nested #if because a compiler lacking it could not parse the call.
#define QUORVEL_SANITIZER_TREE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_SANITIZER_TREE 1
#endif
#endif

namespace quorvel::adhoc {
namespace {

TEST(ThreadChecks, BuiltIntoTheSanitizerTrees) {
#ifndef QUORVEL_SANITIZER_TREE
  GTEST_SKIP() << "not a sanitizer build";
#else
#ifdef NDEBUG
  // ADD_FAILURE is non-fatal, so the macro check below still runs and both problems show up in one
  // pass.
  ADD_FAILURE() << "NDEBUG is set: assert(on_loop()) checks nothing in this tree";
#endif
  EXPECT_EQ(QUORVEL_WINDOW_THREAD_CHECKS, 1);
#endif
}

// With the window-thread checks compiled out, the death test's body goes too and nothing calls
// this, hence maybe_unused.
[[maybe_unused]] std::unique_ptr<AdhocApp> make_app() {
  AppDeps deps;
  deps.toolkit = std::make_unique<testing::FakeToolkit>();
  deps.hostname = "testhost";
  deps.log =
      std::make_shared<spdlog::logger>("adhoc", std::make_shared<spdlog::sinks::null_sink_mt>());
  return std::make_unique<AdhocApp>(std::move(deps));
}

TEST(AdhocAppThread, WindowThreadMethodsAbortWhenCalledFromAnotherThread) {
#if !QUORVEL_WINDOW_THREAD_CHECKS
  GTEST_SKIP() << "window-thread checks are compiled out (NDEBUG)";
#else
  // The threadsafe style re-executes the test binary for each death test instead of continuing
  // from a bare fork, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    // Doubles as the trace label and the start of the expected stderr regex, so it must match the
    // name the check prints.
    const char* name;
    std::function<void(AdhocApp&)> call;
  };
  const Case cases[] = {
      {"AdhocApp::run", [](AdhocApp& a) { a.run(); }},
      {"AdhocApp::submit_pin_later", [](AdhocApp& a) { a.submit_pin_later("123456"); }},
      {"AdhocApp::_show_pin_screen", [](AdhocApp& a) { a._show_pin_screen(); }},
      {"AdhocApp::_show_error", [](AdhocApp& a) { a._show_error("x"); }},
      {"AdhocApp::_clear", [](AdhocApp& a) { a._clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The app is built inside the statement, so the child's own thread constructs it and the
    // std::thread is the foreign one. If the call returns, join completes and the expectation
    // fails for lack of a death.
    EXPECT_DEATH(
        {
          auto app = make_app();
          std::thread([&] { c.call(*app); }).join();
        },
        std::string(c.name) + " called off the window thread");
  }
  // On the constructing thread the same calls pass.
  auto app = make_app();
  // These run in the test process itself, so a check that fires wrongly aborts the whole binary.
  app->_show_error("x");
  app->_show_pin_screen();
  app->_clear();
#endif
}

}  // namespace
}  // namespace quorvel::adhoc
