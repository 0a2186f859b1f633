// What the relay's own pings say about the link when the client cannot ping (WinHTTP).
// WinHTTP answers the relay's pings itself and shows the program no message; where the
// system lets us see that bytes came in all the same, the gaps between those arrivals are the
// relay's ping cadence, and a relay whose next ping is overdue by more than pong_timeout
// counts as lost: the mirror of "a ping not answered within pong_timeout".
//
// It arms only after it has seen the relay ping (bytes that were no message) kArmAfter
// times: a relay that never pings, or whose pings we cannot see, is never dropped by it,
// however long it stays quiet. Messages keep it alive but teach it no cadence, since a
// technician's messages come when they come.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace quorvel::net {

class RelayLiveness {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int kArmAfter = 3;  // two gaps seen: a cadence, not a coincidence

  explicit RelayLiveness(clock::duration grace) : grace_(grace) {}

  // Bytes of a frame WinHTTP handled itself (a ping) came in at t.
  void ping_seen(clock::time_point t) {
    if (pings_ > 0) cadence_ = std::max(cadence_, t - last_ping_);
    last_ping_ = t;
    ++pings_;
    alive(t);
  }

  // A message (or part of one) came in at t.
  void message_seen(clock::time_point t) { alive(t); }

  bool armed() const { return pings_ >= kArmAfter && grace_ > clock::duration::zero(); }

  // When the relay counts as lost if nothing more comes; nothing while not armed.
  std::optional<clock::time_point> deadline() const {
    if (!armed()) return std::nullopt;
    return last_ + cadence_ + grace_;
  }

  bool lost(clock::time_point now) const {
    const auto d = deadline();
    return d && now >= *d;
  }

  clock::duration cadence() const { return cadence_; }
  clock::duration silence(clock::time_point now) const { return now - last_; }

 private:
  void alive(clock::time_point t) { last_ = std::max(last_, t); }

  clock::duration grace_;
  clock::duration cadence_{};  // longest gap between two pings seen
  clock::time_point last_ping_{};
  clock::time_point last_{};  // last sign of life of any kind
  int pings_ = 0;
};

}  // namespace quorvel::net
