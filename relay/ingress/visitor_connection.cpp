#include "relay/ingress/visitor_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/devector.hpp>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io/edge_wait.h"
#include "common/io/tcp_read.h"
#include "common/io/tcp_write.h"
#include "common/log.h"
#include "relay/ingress/http_framer.h"
#include "common/io/read_deadline.h"
#include "relay/ingress/relay_pages.h"
#include "relay/public_host.h"

namespace tevla::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using io::ReadDeadline;

constexpr std::string_view kLog = "tevla_relay::ingress";
constexpr std::size_t kReadChunk = 16 * 1024;
// Answers are read from the tunnel in larger pieces: a download costs fewer rounds.
constexpr std::size_t kStreamReadChunk = 64 * 1024;
constexpr std::size_t kIdleStreamReadChunk = 2 * 1024;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// After the relay's own answer, what the visitor still sends is read and dropped for this long
// (at most kDrainReads reads), so that closing does not reset the connection under the answer.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr int kDrainReads = 64;

// Every read goes through this buffer and only what arrived is kept, so a connection that
// waits for its visitor holds no buffer of its own. Used only between two suspensions.
thread_local char read_scratch[kReadChunk];

struct PendingExchange {
  std::string method;
  std::string path;
  Clock::time_point started;
};

class VisitorSession {
 public:
  VisitorSession(tcp::socket socket, asio::ip::address visitor, std::shared_ptr<const IngressContext> context)
      : socket_(std::move(socket)), context_(std::move(context)), visitor_address_(visitor) {}

  // Routes the connection on the loop that accepted it, then hands the session to a task on the
  // tunnel's strand and returns: nothing of the connection stays behind on the accepting loop.
  static asio::awaitable<void> run(std::shared_ptr<VisitorSession> self);

 private:
  // Reads up to the first complete head and finds its tunnel; none when the connection ended.
  asio::awaitable<std::optional<FramingStep>> route();
  // Moves the visitor's descriptor to the event loop of `strand`; false when that failed (the
  // connection is then closed).
  bool move_socket_to(const boost::asio::any_io_executor& strand);
  asio::awaitable<void> refuse(const RelayAnswer& answer);
  asio::awaitable<void> drain_visitor();
  asio::awaitable<void> close_idle();
  // On the tunnel's strand: opens the stream, then carries both directions, each a task of its
  // own that holds the session (`self`).
  asio::awaitable<void> exchange(std::shared_ptr<VisitorSession> self, std::size_t first_head_size,
                                 bool first_complete);
  // Opens the visitor's stream to the tunnel, waiting at most stream_timeout for one.
  asio::awaitable<Result<quic::Stream>> open_stream();
  asio::awaitable<void> upstream(std::size_t first_head_size, bool first_complete);
  // Waits for the tunnel's next answer with nothing allocated but the wait; pass_answers() runs
  // while bytes come. False from it: the connection is done.
  asio::awaitable<void> downstream();
  asio::awaitable<bool> pass_answers();
  asio::awaitable<void> finish_visitor();
  asio::awaitable<Status> forward_request_head(std::size_t head_size);
  asio::awaitable<void> copy_visitor_raw();
  // After an upgrade request: true once its answer is 101 (the connection becomes a byte pipe),
  // false once it is a final answer of another status or the tunnel's side ended.
  asio::awaitable<bool> upgrade_accepted();
  void decide_upgrade(bool accepted);
  asio::awaitable<void> stop_requests(RelayAnswer answer);
  asio::awaitable<void> answer_visitor(const RelayAnswer& answer);
  asio::awaitable<Status> write_visitor(std::string_view bytes);
  asio::awaitable<Result<std::size_t>> read_visitor();
  std::optional<RelayAnswer> check_later_head(const HttpHead& head) const;
  // `after_write`: the report waits for the answer's write (send_due_reports), so that reporting
  // does not hold up the bytes the visitor waits for.
  void complete_exchange(int status, bool after_write = false);
  void send_due_reports();
  // The deadline that applies now: an idle connection's, or a head's once its first byte came.
  void deadline_for_idle();
  void deadline_for_head(const FramingStep& step);
  void report(const std::string& method, const std::string& path, int status, Clock::time_point started);

  tcp::socket socket_;
  std::shared_ptr<const IngressContext> context_;
  asio::ip::address visitor_address_;
  std::string host_;
  std::string visitor_bytes_;  // read from the visitor, not yet forwarded
  RequestFramer requests_;
  std::shared_ptr<Tunnel> tunnel_;
  quic::Stream stream_;
  // Requests forwarded whose response is not complete yet (devector: nothing allocated while empty).
  boost::container::devector<PendingExchange> pending_;
  bool response_started_ = false;          // bytes of the oldest pending response reached the visitor
  bool visitor_writing_ = false;           // the downstream direction holds or writes bytes for the visitor
  std::optional<RelayAnswer> deferred_;    // sent once every earlier response is complete
  bool answered_ = false;                  // the relay answered and ended the visitor connection
  bool piped_ = false;                     // upgraded to a byte pipe: no deadlines any more
  bool drained_ = true;                    // the last read left nothing (or none yet): wait, else read again first
  std::optional<ReadDeadline> phase_deadline_;  // routing's on the accepting loop, then the exchange's
  ReadDeadline* deadline_ = nullptr;       // the one above, while set (on its strand)
  // The answers in order, while one is under way (raw: a byte pipe from now on, after 101 or an
  // answer we cannot follow).
  std::unique_ptr<ResponseFramer> responses_;
  bool fresh_ = true;  // the next byte from the tunnel starts a new answer
  bool raw_ = false;
  bool head_timed_ = false;                // the head deadline is armed for the current head
  // An upgrade request was forwarded and its answer has not decided yet; upstream waits on the
  // timer, which the decision cancels.
  bool upgrade_undecided_ = false;
  bool upgrade_accepted_ = false;
  std::optional<asio::steady_timer> upgrade_decided_;
  std::optional<ConnectionSlot> global_slot_;
  std::optional<ConnectionSlot> tunnel_slot_;
  std::vector<ExchangeReport> reports_due_;  // exchanges complete, reported once their answer is out
};

bool timed_out(const Error& error) { return error.kind() == ErrorKind::TimedOut; }

// co_spawn wants a default-constructible result; the stream comes back through `out`.
asio::awaitable<void> open_bidi_into(quic::Connection connection, std::optional<Result<quic::Stream>>& out) {
  auto opened = co_await connection.open_bidi();
  out.emplace(std::move(opened));
}

asio::awaitable<Status> VisitorSession::write_visitor(std::string_view bytes) {
  const boost::system::error_code ec = co_await io::write_all_now(socket_, asio::buffer(bytes.data(), bytes.size()));
  if (ec) co_return Error::from_error_code(ec);
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> VisitorSession::read_visitor() {
  deadline_for_idle();
  // Inside a body bytes tend to be there already; between requests they seldom are.
  bool ready = !drained_ || (requests_.head_done() && !piped_);
  for (;;) {
    if (deadline_->expired()) co_return Error("the visitor sent nothing in time", ErrorKind::TimedOut);
    if (!ready) {
      if (visitor_bytes_.empty()) visitor_bytes_.shrink_to_fit();
      auto [ec] = co_await io::async_wait_readable(socket_, drained_,
                                                   asio::bind_cancellation_slot(deadline_->slot(), kAwait));
      if (deadline_->expired()) co_return Error("the visitor sent nothing in time", ErrorKind::TimedOut);
      if (ec) co_return Error::from_error_code(ec);
    }
    const io::ReadNow got = io::read_now(socket_, asio::buffer(read_scratch));
    drained_ = !got.more;
    if (got.error == asio::error::would_block) {
      ready = false;
      continue;
    }
    if (got.error == asio::error::eof) co_return std::size_t{0};
    if (got.error) co_return Error::from_error_code(got.error);
    visitor_bytes_.append(read_scratch, got.bytes);
    co_return got.bytes;
  }
}

void VisitorSession::deadline_for_idle() {
  if (piped_ || deadline_->armed() || !visitor_bytes_.empty() || !pending_.empty() || visitor_writing_ ||
      requests_.message_begun()) {
    return;
  }
  deadline_->arm(Clock::now() + (tunnel_ ? context_->keepalive_timeout : context_->header_timeout));
}

void VisitorSession::deadline_for_head(const FramingStep& step) {
  if (step.head_complete || step.fault != FramingFault::None) {
    deadline_->disarm();  // the idle wait, or this head's: over either way
    head_timed_ = false;
  } else if (!head_timed_ && !requests_.head_done() && !visitor_bytes_.empty()) {
    // Counted from the head's first byte, which the last read brought: later bytes do not
    // extend it.
    head_timed_ = true;
    deadline_->arm(Clock::now() + context_->header_timeout);
  }
}

asio::awaitable<void> VisitorSession::drain_visitor() {
  deadline_->arm(Clock::now() + kDrainTime);
  for (int i = 0; i < kDrainReads; ++i) {
    visitor_bytes_.clear();
    auto got = co_await read_visitor();
    if (!got.ok() || *got == 0) break;
  }
  visitor_bytes_.clear();
}

asio::awaitable<void> VisitorSession::refuse(const RelayAnswer& answer) {
  co_await answer_visitor(answer);
  co_await drain_visitor();
}

asio::awaitable<void> VisitorSession::close_idle() {
  log::debug(kLog, "Closing an idle visitor connection of {}", tunnel_->name);
  (void)co_await stream_.finish();
  stream_.stop_sending();  // the client answers with a reset: downstream ends too
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> VisitorSession::answer_visitor(const RelayAnswer& answer) {
  answered_ = true;
  (void)co_await write_visitor(answer.bytes);
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

ExchangeReport exchange_report(std::string method, std::string path, int status, Clock::time_point started) {
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return ExchangeReport{std::move(method), std::move(path), static_cast<std::uint16_t>(status),
                        static_cast<std::uint64_t>(latency.count())};
}

void VisitorSession::report(const std::string& method, const std::string& path, int status,
                            Clock::time_point started) {
  if (!context_->report || !tunnel_) return;
  context_->report(tunnel_, exchange_report(method, path, status, started));
}

void VisitorSession::complete_exchange(int status, bool after_write) {
  response_started_ = false;
  if (pending_.empty()) return;  // an answer nobody asked for: forwarded, not reported
  PendingExchange done = std::move(pending_.front());
  pending_.pop_front();
  if (!after_write) {
    report(done.method, done.path, status, done.started);
    return;
  }
  if (!context_->report || !tunnel_) return;
  reports_due_.push_back(exchange_report(std::move(done.method), std::move(done.path), status, done.started));
}

void VisitorSession::send_due_reports() {
  for (ExchangeReport& due : reports_due_) context_->report(tunnel_, std::move(due));
  reports_due_.clear();
}

asio::awaitable<void> VisitorSession::run(std::shared_ptr<VisitorSession> self) {
  // Reads wait for readiness, then take what is there, and writes try a send first: both with
  // calls that never block (tcp_read.h, tcp_write.h), whatever the descriptor's mode.
  auto accepting_loop = co_await asio::this_coro::executor;
  self->deadline_ = &self->phase_deadline_.emplace(accepting_loop);
  std::optional<FramingStep> first = co_await self->route();
  self->deadline_ = nullptr;
  self->phase_deadline_.reset();
  if (!first) co_return;
  // From here on the session runs on the tunnel connection's strand: its stream operations then
  // complete without a thread switch, which is most of the cost of a small request.
  auto strand = self->tunnel_->connection.executor();
  if (!self->move_socket_to(strand)) co_return;
  const std::size_t consumed = first->consumed;
  const bool complete = first->message_complete;
  VisitorSession* session = self.get();
  // The session lives in the task's completion handler: no frame of its own for that.
  auto exchange = session->exchange(self, consumed, complete);
  asio::co_spawn(strand, std::move(exchange), [self](std::exception_ptr) {});
}

bool VisitorSession::move_socket_to(const asio::any_io_executor& strand) {
  auto& here = asio::query(socket_.get_executor(), asio::execution::context);
  auto& there = asio::query(strand, asio::execution::context);
  if (&here == &there) return true;
  // Accepted on another event loop: the descriptor moves to the tunnel's loop, whose thread
  // then waits on it and runs every step of this connection.
  boost::system::error_code ec;
  // The accepted socket's family is its peer's (no getsockname for it).
  const tcp protocol = visitor_address_.is_v4() ? tcp::v4() : tcp::v6();
  const int fd = socket_.release(ec);
  if (ec) return false;
  tcp::socket moved(strand);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  socket_ = std::move(moved);
  return true;
}

asio::awaitable<std::optional<FramingStep>> VisitorSession::route() {
  auto slot = ConnectionSlot::take(context_->open_connections, context_->max_connections);
  if (!slot) {
    log::debug(kLog, "Visitor refused: {} connections open", context_->max_connections);
    co_await refuse(relay_busy_page());
    co_return std::nullopt;
  }
  FramingStep first;
  for (;;) {
    first = requests_.feed(visitor_bytes_);
    deadline_for_head(first);
    if (first.fault != FramingFault::None) {
      const RelayAnswer page = first.fault == FramingFault::HeadTooLarge ? head_too_large_page() : bad_request_page();
      co_await refuse(page);
      co_return std::nullopt;
    }
    if (first.head_complete) break;
    auto got = co_await read_visitor();
    if (!got.ok() && timed_out(got.error())) {
      // Silent since it connected: nothing to answer. Inside a head: 408.
      if (!visitor_bytes_.empty()) co_await refuse(request_timeout_page());
      co_return std::nullopt;
    }
    if (!got.ok() || *got == 0) {
      // Ended inside a head: a request that was never complete gets no answer.
      if (got.ok() && !visitor_bytes_.empty()) co_await refuse(bad_request_page());
      co_return std::nullopt;
    }
  }

  const HttpHead& head = requests_.head();
  // HTTP/1.1 answers 400 to a request with no Host or more than one: the local service might
  // read another of them than the relay routed by.
  auto host = head.sole_field("Host");
  if (!host) {
    co_await refuse(bad_request_page());
    co_return std::nullopt;
  }
  host_ = std::string(*host);
  auto target = parse_public_host(host_, context_->public_domain);
  std::shared_ptr<Tunnel> tunnel;
  if (target) tunnel = context_->registry->find(target->name, target->project);
  if (!tunnel) {
    log::debug(kLog, "No tunnel at {}", host_);
    co_await refuse(unknown_tunnel_page(host_));
    co_return std::nullopt;
  }
  tunnel_slot_ = ConnectionSlot::take(std::shared_ptr<ConnectionCount>(tunnel, &tunnel->visitors),
                                      context_->max_connections_per_tunnel);
  if (!tunnel_slot_) {
    log::debug(kLog, "Visitor of {} refused: {} connections open", tunnel->name, context_->max_connections_per_tunnel);
    co_await refuse(tunnel_busy_page());
    co_return std::nullopt;
  }
  tunnel_ = std::move(tunnel);
  if (auto refusal = tunnel_->policy->check_request(head, visitor_address_)) {
    report(head.method, head.target, refusal->status, Clock::now());
    co_await refuse(*refusal);
    co_return std::nullopt;
  }
  global_slot_ = std::move(slot);
  co_return first;
}


asio::awaitable<Result<quic::Stream>> VisitorSession::open_stream() {
  // The client allows only so many streams at once: a visitor beyond them waits, but not for ever.
  // The wait is cancelled through the deadline's slot, as a read would be.
  deadline_->arm(Clock::now() + context_->stream_timeout);
  auto executor = co_await asio::this_coro::executor;
  std::optional<Result<quic::Stream>> opened;
  auto open = open_bidi_into(tunnel_->connection, opened);
  auto bounded = asio::bind_cancellation_slot(deadline_->slot(), asio::use_awaitable);
  co_await asio::co_spawn(executor, std::move(open), bounded);
  deadline_->slot().clear();  // the finished spawn's handler: a later expiry must not reach it
  const bool late = deadline_->expired();
  deadline_->disarm();
  if (late && !opened->ok()) co_return Error("no stream opened in time", ErrorKind::TimedOut);
  co_return std::move(*opened);
}

asio::awaitable<void> VisitorSession::exchange(std::shared_ptr<VisitorSession> self, std::size_t first_head_size,
                                               bool first_complete) {
  auto executor = co_await asio::this_coro::executor;
  // Destroyed with the session, once both directions are over.
  deadline_ = &phase_deadline_.emplace(executor);
  auto opened = co_await open_stream();
  if (!opened.ok() && timed_out(opened.error())) {
    log::debug(kLog, "Visitor of {} refused: no stream opened within the wait", tunnel_->name);
    const RelayAnswer page = tunnel_busy_page();
    co_return co_await refuse(page);
  }
  if (!opened.ok()) {
    log::debug(kLog, "Opening a stream to {} failed: {}", tunnel_->name, opened.error().message());
    const RelayAnswer page = tunnel_unreachable_page();
    co_return co_await answer_visitor(page);
  }
  stream_ = std::move(opened).value();
  // Both directions at once: downstream as a task of its own on this strand, upstream here; each
  // holds the session, so neither waits for the other. (A parallel group, or a wait for the
  // other task, would hold a frame and a task more for the connection's whole life.)
  auto down = downstream();
  asio::co_spawn(executor, std::move(down), [self](std::exception_ptr) {});
  co_await upstream(first_head_size, first_complete);
}

std::optional<RelayAnswer> VisitorSession::check_later_head(const HttpHead& head) const {
  auto host = head.sole_field("Host");
  if (!host) return bad_request_page();
  if (*host != host_) {
    auto target = parse_public_host(*host, context_->public_domain);
    if (!target || target->name != tunnel_->name || target->project != tunnel_->project) return misdirected_page();
  }
  return tunnel_->policy->check_request(head, visitor_address_);
}

asio::awaitable<Status> VisitorSession::forward_request_head(std::size_t head_size) {
  const HttpHead& head = requests_.head();
  if (requests_.upgrade_requested()) upgrade_undecided_ = true;  // its answer may come while this writes
  pending_.push_back(PendingExchange{head.method, head.target, Clock::now()});
  Status written = co_await stream_.write(asio::buffer(visitor_bytes_.data(), head_size));
  visitor_bytes_.erase(0, head_size);
  co_return written;
}

asio::awaitable<void> VisitorSession::stop_requests(RelayAnswer answer) {
  (void)co_await stream_.finish();
  if (pending_.empty() && !visitor_writing_) {
    co_await answer_visitor(answer);
    stream_.stop_sending();
  } else {
    deferred_ = std::move(answer);
  }
}

asio::awaitable<bool> VisitorSession::upgrade_accepted() {
  if (upgrade_undecided_) {
    if (!upgrade_decided_) upgrade_decided_.emplace(co_await asio::this_coro::executor);
    upgrade_decided_->expires_at(Clock::time_point::max());
    co_await upgrade_decided_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::exchange(upgrade_accepted_, false);
}

void VisitorSession::decide_upgrade(bool accepted) {
  if (!upgrade_undecided_) return;
  upgrade_undecided_ = false;
  upgrade_accepted_ = accepted;
  if (upgrade_decided_) upgrade_decided_->cancel();
}

asio::awaitable<void> VisitorSession::copy_visitor_raw() {
  piped_ = true;
  deadline_->disarm();
  if (!visitor_bytes_.empty()) {
    if (!(co_await stream_.write(asio::buffer(visitor_bytes_))).ok()) co_return;
    visitor_bytes_.clear();
  }
  for (;;) {
    auto got = co_await read_visitor();
    if (!got.ok()) {
      stream_.reset();
      co_return;
    }
    if (*got == 0) break;
    Status written = co_await stream_.write(asio::buffer(visitor_bytes_));
    visitor_bytes_.clear();
    if (!written.ok()) co_return;
  }
  (void)co_await stream_.finish();
}

asio::awaitable<void> VisitorSession::upstream(std::size_t first_head_size, bool first_complete) {
  if (!(co_await forward_request_head(first_head_size)).ok()) co_return;
  bool complete = first_complete;
  for (;;) {
    if (complete) {
      // Only a 101 answer makes the connection a byte pipe. After another the visitor's next
      // bytes are requests again, checked, limited and reported like any.
      if (requests_.upgrade_requested()) {
        if (co_await upgrade_accepted()) co_return co_await copy_visitor_raw();
        if (answered_) co_return;
      }
      requests_.start_next();
      complete = false;
    }
    if (!visitor_bytes_.empty()) {
      FramingStep step = requests_.feed(visitor_bytes_);
      deadline_for_head(step);
      if (step.fault != FramingFault::None) {
        RelayAnswer page = step.fault == FramingFault::HeadTooLarge ? head_too_large_page() : bad_request_page();
        co_return co_await stop_requests(std::move(page));
      }
      if (step.head_complete) {
        if (auto refusal = check_later_head(requests_.head())) {
          if (refusal->status != 400 && refusal->status != 421) {
            report(requests_.head().method, requests_.head().target, refusal->status, Clock::now());
          }
          co_return co_await stop_requests(std::move(*refusal));
        }
        if (!(co_await forward_request_head(step.consumed)).ok()) co_return;
        complete = step.message_complete;
        continue;
      }
      if (step.consumed > 0) {
        Status written = co_await stream_.write(asio::buffer(visitor_bytes_.data(), step.consumed));
        visitor_bytes_.erase(0, step.consumed);
        if (!written.ok()) co_return;
        complete = step.message_complete;
        continue;
      }
    }
    auto got = co_await read_visitor();
    if (!got.ok() && timed_out(got.error())) {
      if (!visitor_bytes_.empty()) co_return co_await stop_requests(request_timeout_page());
      co_return co_await close_idle();
    }
    if (!got.ok()) {
      stream_.reset();
      co_return;
    }
    if (*got == 0) break;
  }
  (void)co_await stream_.finish();
}

asio::awaitable<void> VisitorSession::finish_visitor() {
  decide_upgrade(false);
  if (!answered_) {
    if (!pending_.empty() && !response_started_ && !raw_) {
      const RelayAnswer page = deferred_ ? *deferred_ : tunnel_unreachable_page();
      co_await answer_visitor(page);
    } else if (deferred_) {
      co_await answer_visitor(*deferred_);
    }
  }
  // The end of our answers, and, as nothing can answer further requests, of the upstream
  // direction's reads too: one call for both.
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> VisitorSession::downstream() {
  for (;;) {
    auto ready = co_await stream_.read_some(asio::mutable_buffer());
    if (!ready.ok()) {
      log::debug(kLog, "Stream of {} ended: {}", tunnel_->name, ready.error().message());
      co_return co_await finish_visitor();
    }
    if (!co_await pass_answers()) co_return;
  }
}

asio::awaitable<bool> VisitorSession::pass_answers() {
  std::string kept;  // from the client, not yet passed on: the start of a head, kept across reads
  // What is ready for the visitor goes out in one write before the next wait: a head and the
  // body behind it (or several small answers) cost one system call and one segment. A piece of
  // body alone is written from the read buffer itself (`direct`), without a copy.
  std::string out;
  std::string_view direct;
  auto to_out = [&] {
    if (!direct.empty()) out.assign(direct);
    direct = {};
  };
  auto flush_out = [&]() -> asio::awaitable<Status> {
    if (out.empty() && direct.empty()) {
      send_due_reports();
      co_return Status{};
    }
    visitor_writing_ = true;
    Status written = co_await write_visitor(out.empty() ? direct : std::string_view(out));
    visitor_writing_ = false;
    out.clear();
    direct = {};
    send_due_reports();
    deadline_for_idle();  // the last answer is out: the keep-alive wait starts now
    co_return written;
  };

  // Bytes are there: they are read with a small buffer first; the large one is taken when an
  // answer fills the small one. Both go once the connection is idle again (and this frame too).
  auto small = std::make_unique_for_overwrite<char[]>(kIdleStreamReadChunk);
  std::unique_ptr<char[]> large;
  for (;;) {
    char* chunk = large ? large.get() : small.get();
    const std::size_t chunk_size = large ? kStreamReadChunk : kIdleStreamReadChunk;
    auto got = co_await stream_.read_some(asio::buffer(chunk, chunk_size));
    if (got.ok() && *got == chunk_size && !large) large = std::make_unique_for_overwrite<char[]>(kStreamReadChunk);
    if (!got.ok()) {
      log::debug(kLog, "Stream of {} ended: {}", tunnel_->name, got.error().message());
      co_await finish_visitor();
      co_return false;
    }
    if (*got == 0) {
      if (!raw_ && !fresh_) {
        FramingStep step = responses_->feed_eof();
        if (step.message_complete) complete_exchange(responses_->head().status);
      }
      co_await finish_visitor();
      co_return false;
    }
    if (answered_) continue;  // the visitor has its answer; what comes now has no reader
    const bool from_kept = !kept.empty();
    if (from_kept) kept.append(chunk, *got);
    std::string_view input = from_kept ? std::string_view(kept) : std::string_view(chunk, *got);

    while (!input.empty() && !answered_) {
      if (raw_) {
        if (out.empty() && direct.empty()) {
          direct = input;
        } else {
          to_out();
          out.append(input);
        }
        input = {};
        Status written = co_await flush_out();
        if (!written.ok()) {
          stream_.stop_sending();
          co_return false;
        }
        break;
      }
      if (fresh_) {
        const bool head_request = !pending_.empty() && pending_.front().method == "HEAD";
        // The answer's fields are not needed: its rewriting works on the head's bytes.
        if (!responses_) responses_ = std::make_unique<ResponseFramer>(/*keep_fields=*/false);
        responses_->start_next(!head_request);
        fresh_ = false;
      }
      FramingStep step = responses_->feed(input);
      if (step.fault != FramingFault::None) {
        log::debug(kLog, "Answer from {} is not HTTP/1.x ({}); passing it on as it is", tunnel_->name, step.fault_text);
        raw_ = true;
        decide_upgrade(true);  // a pipe both ways, as after a 101
        continue;
      }
      if (step.consumed == 0) break;  // the head is not complete yet
      const std::string_view piece = input.substr(0, step.consumed);
      if (step.head_complete && out.empty() && direct.empty()) {
        out.assign(piece);  // the head alone: rewritten where it is
        tunnel_->policy->rewrite_response_head(responses_->head(), out);
      } else if (step.head_complete) {
        to_out();
        std::string head(piece);
        tunnel_->policy->rewrite_response_head(responses_->head(), head);
        out += head;
      } else if (out.empty() && direct.empty()) {
        direct = piece;
      } else {
        to_out();
        out.append(piece);
      }
      input.remove_prefix(step.consumed);
      response_started_ = true;
      visitor_writing_ = true;  // bytes for the visitor are held in `out` or `direct`
      const int status = responses_->head().status;
      // The answer to a waiting upgrade request (the only request forwarded since) decides it.
      if (step.head_complete && status >= 200 && pending_.size() == 1) decide_upgrade(false);
      if (step.head_complete && status == 101) {
        decide_upgrade(true);
        piped_ = true;
        deadline_->disarm();
        complete_exchange(status);
        raw_ = true;
        continue;
      }
      if (step.message_complete) {
        fresh_ = true;
        if (status >= 100 && status < 200) continue;  // an interim answer: the final one follows
        complete_exchange(status, /*after_write=*/true);
        if (pending_.empty() && deferred_) {
          if (!(co_await flush_out()).ok()) {
            stream_.stop_sending();
            co_return false;
          }
          co_await answer_visitor(*deferred_);
          stream_.stop_sending();
          co_await finish_visitor();
          co_return false;
        }
      }
    }
    if (!(co_await flush_out()).ok()) {
      stream_.stop_sending();
      co_return false;
    }
    // What the framer has not taken yet (a head's start) waits for the next read; `direct` and
    // `input` may point into `kept`, so this comes after the write.
    if (from_kept) {
      kept.erase(0, kept.size() - input.size());
    } else {
      kept.assign(input);
    }
    if (pending_.empty() && kept.empty()) {
      // Idle: the last answer's head is not needed any more either.
      if (fresh_ && !raw_) responses_.reset();
      co_return true;
    }
  }
}

}  // namespace

asio::awaitable<void> serve_visitor(tcp::socket socket, asio::ip::address visitor,
                                    std::shared_ptr<const IngressContext> context) {
  auto session = std::make_shared<VisitorSession>(std::move(socket), visitor, std::move(context));
  co_await VisitorSession::run(std::move(session));
}

}  // namespace tevla::relay
