// The test HTTP server of http_server.hpp: an accepting loop on its own thread, one blocking
// thread per connection, one request per connection ("Connection: close"), every request
// recorded as it arrived.
#include "support/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <condition_variable>
#include <istream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>

#include "core/text/trim.hpp"

namespace quorvel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Answers real HTTP connections with replies chosen by the test and keeps what the clients sent.
// The constructor arms the acceptor before the io thread starts; each accepted socket then gets a
// worker running serve, which parses one request, records it under the mutex, and either parks the
// socket or replies. Workers and the test's thread share the handler, the silent flag and the
// recorded requests, and a condition variable wakes wait_for_requests. Destruction has to stop
// accepting first, then unblock the workers, then join them. ClosedPort is separate: it only holds
// a bound port.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Unlisted codes still give a well-formed status line: 418 becomes "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// Returns a copy, so the result outlives the record. Later values of a repeated header are found
// only in headers.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct HttpServer::Impl {
  // Declared first so that it is destroyed last: the acceptor and the sockets in the lists below
  // are built on this context.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards the handler, the flag, the requests, the socket lists and the workers while threads
  // run. Mutable so that const readers can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Handler handler;
  bool silent = false;
  std::vector<RecordedRequest> requests;
  std::list<std::shared_ptr<tcp::socket>> held;  // silent connections, kept open
  // Accepted sockets stay here after serve returns, so the destructor can reach them to wake
  // blocked workers.
  std::list<std::shared_ptr<tcp::socket>> open_sockets;
  std::vector<std::thread> workers;
  std::atomic<std::uint64_t> streamed{0};

  void stream(tcp::socket& socket, const Reply& reply) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    head += "Content-Type: " + reply.content_type + "\r\n";
    // With until_close neither header is sent; the client learns the end of the body from the
    // shutdown in serve.
    if (reply.framing == Reply::Framing::length)
      head += "Content-Length: " + std::to_string(reply.stream_bytes) + "\r\n";
    if (reply.framing == Reply::Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    const std::string piece(64 * 1024, 'x');
    for (std::uint64_t left = reply.stream_bytes; left > 0;) {
      // 150000 bytes go out as 65536, 65536 and 18928.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (reply.framing == Reply::Framing::chunked) {
        char size_line[32];
        // Chunk sizes are hexadecimal: a full piece is announced as "10000", a last one of 18928
        // bytes as "49f0".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        const std::array<asio::const_buffer, 3> parts{
            asio::buffer(size_line, std::strlen(size_line)), asio::buffer(piece.data(), n),
            asio::buffer("\r\n", 2)};
        asio::write(socket, parts);
      } else {
        asio::write(socket, asio::buffer(piece.data(), n));
      }
      // Counts filler only, not chunk framing, and only once the write has returned. A client that
      // has gone makes the write throw, which ends the stream in serve's catch.
      streamed += n;
      left -= n;
    }
    if (reply.framing == Reply::Framing::chunked)
      asio::write(socket, asio::buffer(std::string("0\r\n\r\n")));
  }

  void accept() {
    auto socket = std::make_shared<tcp::socket>(io);
    acceptor.async_accept(*socket, [this, socket](boost::system::error_code ec) {
      // Not re-arming leaves the context without work, so io.run returns and the destructor's join
      // can finish.
      if (ec) return;  // acceptor closed
      std::lock_guard lock(mutex);
      open_sockets.push_back(socket);
      workers.emplace_back([this, socket] { serve(socket); });
      // Only starts the next accept; its handler runs later from io.run, so the mutex held here is
      // not locked twice.
      accept();
    });
  }

  // One blocking thread per connection keeps the code plain; tests open few connections.
  void serve(const std::shared_ptr<tcp::socket>& socket) {
    // An exception leaving a thread function would terminate the whole test process, so a failed
    // read, parse or handler ends just this connection.
    try {
      asio::streambuf buf;
      asio::read_until(*socket, buf, "\r\n\r\n");
      std::istream in(&buf);
      RecordedRequest req;
      std::string line;
      std::getline(in, line);
      {
        std::istringstream first(line);
        first >> req.method >> req.target;
      }
      std::size_t length = 0;
      bool expect_continue = false;
      // getline removes only the "\n", so the blank line that ends the headers arrives as "\r".
      while (std::getline(in, line) && line != "\r" && !line.empty()) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = text::strip(line.substr(0, colon));
        std::string value = text::strip(line.substr(colon + 1));
        if (iequals(name, "Content-Length")) length = std::stoul(value);
        if (iequals(name, "Expect") && iequals(value, "100-continue")) expect_continue = true;
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      // Such a client may hold its body back until it sees this interim reply, and the read below
      // would keep waiting for it.
      if (expect_continue)
        asio::write(*socket, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")));
      // Part of the body may already sit in the buffer.
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // With a Content-Length of 10 and 4 bytes already buffered, exactly 6 more are read. Without
      // the header the length is 0 and the body is recorded empty.
      if (body.size() < length) {
        std::string rest(length - body.size(), '\0');
        asio::read(*socket, asio::buffer(rest));
        body += rest;
      }
      req.body = body.substr(0, length);

      Handler h;
      bool quiet;
      {
        std::lock_guard lock(mutex);
        // Recorded before replying, so a client that has its answer can count on the request being
        // in requests().
        requests.push_back(req);
        // Copied so that it runs outside the lock: a slow handler does not hold up other
        // connections or set_handler.
        h = handler;
        quiet = silent;
        if (quiet) held.push_back(socket);
      }
      changed.notify_all();
      if (quiet) return;

      Reply reply = h ? h(req) : Reply{200, "{}"};
      if (reply.stream_bytes > 0) {
        stream(*socket, reply);
        boost::system::error_code ignored;
        // Ends the body for until_close framing; the loop below then waits for the client to close
        // or for the destructor's shutdown.
        socket->shutdown(tcp::socket::shutdown_send, ignored);
        char sink[512];
        while (!ignored) socket->read_some(asio::buffer(sink), ignored);
        return;
      }
      std::string out =
          "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      out += "Content-Type: " + reply.content_type + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += "Connection: close\r\n\r\n";
      out += reply.body;
      asio::write(*socket, asio::buffer(out));
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_send, ignored);
      // Drain until the client closes, so it sees the whole reply rather than a reset.
      char sink[512];
      while (!ignored) socket->read_some(asio::buffer(sink), ignored);
    } catch (const std::exception&) {
      // A client that gave up early: nothing to answer.
    }
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Must come before io.run, which would return at once if it had no pending work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  // Posted so that the close runs on the io thread, where accept also uses the acceptor.
  asio::post(impl_->io, [this] { impl_->acceptor.close(); });
  impl_->thread.join();
  std::vector<std::thread> workers;
  {
    // Wakes connection threads still blocked in a read.
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->open_sockets) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Taken out so the joins happen without the lock, which a worker may still need to record its
    // request. The io thread has ended, so no worker can be added.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  // Closed only after the joins, because workers use these sockets until they return.
  for (auto& s : impl_->open_sockets) {
    boost::system::error_code ignored;
    s->close(ignored);
  }
}

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path_and_query;
}

// A worker that has already copied the old handler still answers with it.
void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void HttpServer::set_silent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = silent;
}

std::uint64_t HttpServer::streamed_bytes() const { return impl_->streamed.load(); }

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Counts requests since construction, not since the last call: with 2 recorded, pass 3 to wait for
// the next. Returns false on timeout.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

struct ClosedPort::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

ClosedPort::ClosedPort() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);  // bound, never listening
  port_ = impl_->acceptor.local_endpoint().port();
}

ClosedPort::~ClosedPort() = default;

std::string ClosedPort::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

}  // namespace quorvel::testing
