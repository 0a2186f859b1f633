// What follows one round of a WinHTTP request when a proxy wants the user's logon.
#include <gtest/gtest.h>

#include "core/net/winhttp_proxy.hpp"

namespace quorvel::net::winhttp {
namespace {

TEST(WinHttpLogonRounds, EachRoundLeadsToTheDocumentedNextStep) {
  static_assert(kMaxProxyAuthRounds == 3, "the rows below count three rounds");
  struct Row {
    DWORD status, error;
    int round;
    NextRound want;
  };
  const Row rows[] = {
      {200, NO_ERROR, 0, NextRound::done},
      {101, NO_ERROR, 2, NextRound::done},
      // The origin's own 401 is the caller's answer: no logon is offered to the server.
      {401, NO_ERROR, 0, NextRound::done},
      {407, NO_ERROR, 0, NextRound::answer_proxy},
      {407, NO_ERROR, 1, NextRound::answer_proxy},
      {407, NO_ERROR, 2, NextRound::refused},
      // A multi-leg logon asks for the request again through the send or the receive.
      {0, ERROR_WINHTTP_RESEND_REQUEST, 0, NextRound::send_again},
      {0, ERROR_WINHTTP_RESEND_REQUEST, 1, NextRound::send_again},
      {0, ERROR_WINHTTP_RESEND_REQUEST, 2, NextRound::failed},
      {0, ERROR_WINHTTP_CANNOT_CONNECT, 0, NextRound::failed},
      {0, ERROR_WINHTTP_TIMEOUT, 1, NextRound::failed},
      {0, ERROR_WINHTTP_SECURE_FAILURE, 0, NextRound::failed},
  };
  for (const auto& r : rows)
    EXPECT_EQ(next_round(r.status, r.error, r.round), r.want)
        << "status " << r.status << ", error " << r.error << ", round " << r.round;
}

}  // namespace
}  // namespace quorvel::net::winhttp
