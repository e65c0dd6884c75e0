#include "common/quic/detail/connection_core.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/quic/detail/connection_core_tuning.h"

namespace tevla::quic::detail {

namespace {

constexpr std::string_view kLog = "tevla_common::quic";
// One GSO send carries at most this many packets and bytes (the kernel's UDP_MAX_SEGMENTS, and
// the largest UDP payload over IPv4). A bulk sender then makes one system call per ~64 KiB.
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxBatchBytes = 65507;

}  // namespace

// Output: the flush that turns queued stream data and ngtcp2's own frames into packets, sent in
// batches (GSO) on the datagram path.

void ConnectionCore::schedule_after_io() {
  asio::defer(strand_, [self = shared_from_this()] { self->after_io(); });
}

void ConnectionCore::schedule_flush() {
  if (flush_scheduled_ || flush_coming_) return;
  flush_scheduled_ = true;
  asio::defer(strand_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

bool ConnectionCore::send_packets(const std::uint8_t* data, std::size_t size, std::size_t segment) {
  if (!path_) return true;
  if (settings_.simulated_loss > 0) {
    // Drop per packet, so send them one by one.
    for (std::size_t off = 0; off < size; off += segment) {
      std::size_t n = std::min(segment, size - off);
      if (drop_simulated()) continue;
      int rv = path_->send(reinterpret_cast<sockaddr*>(&remote_addr_), remote_len_, data + off, n, n);
      if (rv == EAGAIN) return false;
    }
    return true;
  }
  last_send_ts_ = now_ts();
  int rv = path_->send(reinterpret_cast<sockaddr*>(&remote_addr_), remote_len_, data, size, segment);
  if (rv == EAGAIN) return false;
  if (rv != 0) log::debug(kLog, "send failed: {}", std::strerror(rv));
  return true;
}

void ConnectionCore::flush() {
  if (!conn_ || !open() || send_blocked_) {
    if (conn_) arm_timer();
    return;
  }
  std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::size_t batch_limit = path_ && path_->supports_gso() && settings_.simulated_loss <= 0
                                ? std::clamp<std::size_t>(kMaxBatchBytes / max_payload, 1, kMaxBatch)
                                : 1;
  if (txbuf_.size() < max_payload * batch_limit) txbuf_.resize(max_payload * batch_limit);  // keeps pending bytes
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  std::size_t batch_size = 0;     // bytes packed so far
  std::size_t batch_segment = 0;  // size of the first packet of the batch
  // Sends txbuf_[0, batch_size); on a full socket the bytes stay there as pending_.
  auto send_batch = [&]() -> bool {
    if (batch_size == 0) return true;
    bool sent = send_packets(txbuf_.data(), batch_size, batch_segment);
    if (!sent) {
      pending_size_ = batch_size;
      pending_segment_ = batch_segment;
    }
    batch_size = 0;
    batch_segment = 0;
    return sent;
  };
  if (pending_size_ > 0) {
    if (!send_packets(txbuf_.data(), pending_size_, pending_segment_)) {
      send_blocked_ = true;
      path_->wait_writable([self = shared_from_this()] {
        self->send_blocked_ = false;
        self->flush();
      });
      arm_timer();
      return;
    }
    pending_size_ = 0;
  }

  // Unhurried bytes go with bytes that go now, or once their deadline passed.
  if (!send_queue_.empty() || ts >= unhurried_deadline_ || close_requested_) take_unhurried();
  bool drained = false;  // ngtcp2 had nothing more to write, not even for a stream of ours
  bool wrote = false;    // a packet was made
  bool coalesced = false;  // the packet being made holds stream data ngtcp2 was asked to hold more
  std::array<ngtcp2_vec, 16> vecs{};
  std::vector<std::pair<std::int64_t, std::uint64_t>> resets_due;  // announced streams to reset now
  // The stream's frame went into a packet: the peer will know it.
  auto on_wire = [&](StreamState& stream) {
    stream.on_wire = true;
    if (stream.reset_unsent) resets_due.emplace_back(stream.id, *std::exchange(stream.reset_unsent, std::nullopt));
  };
  while (true) {
    std::shared_ptr<StreamState> s;
    while (!send_queue_.empty() && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      auto& front = send_queue_.front();
      if (front->tx_pending() && !front->blocked && !front->closed) {
        s = front;
        break;
      }
      front->queued = false;
      send_queue_.pop_front();
    }
    std::size_t vcount = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t stream_id = -1;
    if (s && s->reset_unsent) {
      stream_id = s->id;  // an empty frame
    } else if (s) {
      stream_id = s->id;
      std::uint64_t pos = s->tx_base;
      for (auto& c : s->tx) {
        if (vcount == vecs.size()) break;
        std::uint64_t end = pos + c.size;
        if (end > s->tx_sent) {
          std::size_t skip = s->tx_sent > pos ? static_cast<std::size_t>(s->tx_sent - pos) : 0;
          vecs[vcount++] = {c.data.get() + skip, c.size - skip};
        }
        pos = end;
      }
      bool all = vcount < vecs.size() || pos == s->tx_written;
      if (s->fin_wanted && !s->fin_sent && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    std::uint8_t* out = txbuf_.data() + batch_size;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_payload, &datalen, flags, stream_id,
                                               vecs.data(), vcount, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Not shut by us: the peer's STOP_SENDING made ngtcp2 reset it (0.12 reports it no other way).
        s->reset_unsent.reset();
        if (!s->tx_reset && !s->tx_stopped) {
          s->tx_stopped = true;
          release_send_budget(*s);
          touch(s);
          schedule_after_io();
        }
        s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        coalesced = true;
        on_wire(*s);
        s->tx_sent += static_cast<std::uint64_t>(datalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_written) {
          s->fin_sent = true;
          s->fin_alone = datalen == 0;
        }
        if (!s->tx_pending()) {
          s->queued = false;
          send_queue_.pop_front();
        }
        continue;
      }
      send_batch();
      handle_error(static_cast<int>(n));
      return;
    }
    if (s && datalen >= 0) {
      on_wire(*s);
      s->tx_sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_written) {
        s->fin_sent = true;
        s->fin_alone = datalen == 0;
      }
      // Round robin: a stream with more to send goes to the back.
      send_queue_.pop_front();
      if (s->tx_pending()) {
        send_queue_.push_back(s);
      } else {
        s->queued = false;
      }
    }
    if (n == 0) {
      drained = !s;
      break;
    }
    take_unhurried();  // a packet leaves anyway (an acknowledgement, say): they go in this batch
    std::size_t size = static_cast<std::size_t>(n);
    wrote = true;
    // A packet that was filled with stream data and then closed with room to spare took all the
    // frames ngtcp2 had waiting (the probes and path frames it sends first went in an earlier
    // call). Asking again would only have it build nothing, which costs about as much as a packet.
    const bool last = std::exchange(coalesced, false) && size < max_payload && send_queue_.empty();
    // ngtcp2 names each packet's path; once the peer has moved (or while a new path is being
    // validated) it is not the one the connection began on. A batch goes to one address.
    const bool new_destination = !sends_to(ps.path.remote);
    if (batch_size > 0 && (size > batch_segment || new_destination)) {
      // Larger than the batch's segments (a path MTU probe), or for another address: send the
      // batch first.
      bool sent = send_batch();
      std::memmove(txbuf_.data(), out, size);
      if (!sent) {
        // The older packets count as lost; ngtcp2 recovers them.
        pending_size_ = 0;
      }
    }
    if (new_destination) send_to(ps.path.remote);
    if (batch_size == 0) batch_segment = size;
    batch_size += size;
    if (size < batch_segment || batch_size + max_payload > txbuf_.size() || batch_size / batch_segment >= batch_limit) {
      if (!send_batch()) break;
    }
    if (last) {
      drained = true;
      break;
    }
  }
  if (batch_size > 0) send_batch();
  if (pending_size_ > 0 && path_) {
    send_blocked_ = true;
    path_->wait_writable([self = shared_from_this()] {
      self->send_blocked_ = false;
      self->flush();
    });
  }
  // After a burst ngtcp2 sets a pacing deadline microseconds away and reports it as its expiry.
  // It only matters to data still waiting; with nothing left it would wake the loop for nothing
  // after every packet (a timer system call, a wake-up and an empty round of ngtcp2).
  // ngtcp2 works its expiry out afresh from all its timers on every call: asked once or twice here
  // and handed to the timer.
  paced_expiry_ = 0;
  ngtcp2_tstamp expiry = 0;
  if (drained && pending_size_ == 0) {
    unpaced_expiry_ = ngtcp2_conn_get_expiry(conn_);
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);  // without a packet sent it changes nothing
    expiry = paced_expiry_ = wrote ? ngtcp2_conn_get_expiry(conn_) : unpaced_expiry_;
  } else {
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    expiry = ngtcp2_conn_get_expiry(conn_);
  }
  note_peer_address();
  if (resets_due.empty()) {
    arm_timer_for(expiry);
    return;
  }
  for (auto [id, code] : resets_due) ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  schedule_flush();
  arm_timer();
}

}  // namespace tevla::quic::detail
