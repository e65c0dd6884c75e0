#include "common/quic/detail/connection_core.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/quic/detail/connection_core_tuning.h"

namespace tevla::quic::detail {

namespace {

void random_bytes(std::uint8_t* dest, std::size_t size) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

}  // namespace

// ngtcp2's callbacks: they only record what happened (received bytes, acknowledged offsets, streams
// opened, closed or reset, connection ids) and list the streams they touched for after_io(). Also
// the bookkeeping they share with it: the send budget, the stream credit owed to the peer, lookup.

int ConnectionCore::on_stream_open(std::int64_t id) {
  bool bidi = ngtcp2_is_bidi_stream(id);
  auto& credit = bidi ? bidi_credit_ : uni_credit_;
  credit.opened = std::max(credit.opened, static_cast<std::uint64_t>(id) / 4 + 1);  // lower ids open with it
  auto s = std::make_shared<StreamState>(id, bidi, false);
  streams_[id] = s;
  (bidi ? incoming_bidi_ : incoming_uni_).push_back(s);
  return 0;
}

int ConnectionCore::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                        std::size_t size) {
  const auto& s = find(id);
  if (!s) return 0;
  if (s->rx_stopped || s->rx_reset) {
    connection_credit_ += size;  // nobody will read these bytes
  } else {
    while (size > 0) {
      if (s->rx.empty() || s->rx.back().size == s->rx.back().capacity) {
        s->rx.emplace_back(chunk_capacity(s->rx_buffered, size));
      }
      Chunk& c = s->rx.back();
      std::size_t n = std::min(size, c.capacity - c.size);
      std::memcpy(c.data.get() + c.size, data, n);
      c.size += n;
      s->rx_buffered += n;
      data += n;
      size -= n;
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->rx_fin = true;
    // A peer-opened unidirectional stream ends with its FIN: 0.12 never reports its close. Its
    // credit goes back when the application lets go of it (release_stream), not here: a peer
    // must not queue more unread streams than it was granted.
    if (!s->bidi && !s->local) {
      std::shared_ptr<StreamState> ended = s;  // the entry goes
      streams_.erase(id);
      ended->in_map = false;
      touch(ended);
      return 0;
    }
  }
  touch(s);
  return 0;
}

int ConnectionCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  const auto& s = find(id);
  if (!s) return 0;
  std::uint64_t acked = std::max(s->tx_acked, offset + size);
  if (!s->tx_released) send_buffered_ -= static_cast<std::size_t>(acked - s->tx_acked);
  s->tx_acked = acked;
  // The FIN rides with the last bytes, or alone in a frame whose acknowledgement is reported with
  // no bytes once all bytes are in.
  if (s->fin_sent && acked >= s->tx_written && (!s->fin_alone || size == 0)) s->fin_acked = true;
  // Writers held back by the connection's budget may go on now.
  for (auto& waiter : budget_waiters_) touch(waiter);
  budget_waiters_.clear();
  while (!s->tx.empty() && s->tx_base + s->tx.front().size <= s->tx_acked &&
         (s->tx.size() > 1 || s->tx.front().size == s->tx.front().capacity || s->tx_sent == s->tx_written)) {
    s->tx_base += s->tx.front().size;
    s->tx.pop_front();
  }
  if (s->writer) touch(s);
  return 0;
}

int ConnectionCore::on_stream_close(std::int64_t id) {
  std::shared_ptr<StreamState> s = find(id);  // a copy: the entry goes
  if (!s) return 0;
  s->closed = true;
  release_send_budget(*s);
  if (!s->local && s->bidi) give_back_stream_credit(*s);  // a uni one: when consumed
  streams_.erase(id);
  s->in_map = false;
  touch(s);
  return 0;
}

int ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t, std::uint64_t code) {
  const auto& s = find(id);
  if (!s) return 0;
  if (!s->rx_reset) {
    s->rx_reset = code;
    connection_credit_ += s->rx_buffered;  // dropped unread
    s->rx.clear();
    s->rx_buffered = 0;
    s->rx_front = 0;
  }
  touch(s);
  return 0;
}

int ConnectionCore::on_stop_sending(std::int64_t, std::uint64_t) {
  // ngtcp2 reports our own shutdown of the read side here; nothing to record.
  return 0;
}

int ConnectionCore::on_extend_max_streams(bool) {
  streams_extended_ = true;
  return 0;
}

int ConnectionCore::on_extend_max_stream_data(std::int64_t id) {
  const auto& s = find(id);
  if (!s) return 0;
  if (s->blocked) {
    s->blocked = false;
    enqueue_send(s);
  }
  return 0;
}

int ConnectionCore::on_handshake_completed() {
  handshake_done_ = true;
  return 0;
}

int ConnectionCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  random_bytes(cid->data, len);
  cid->datalen = len;
  if (reset_token_) {
    reset_token_(*cid, token);
  } else {
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  if (on_cid_) on_cid_(*cid, true);
  return 0;
}

int ConnectionCore::on_stateless_reset() {
  reset_received_ = true;
  return 0;
}

int ConnectionCore::on_remove_cid(const ngtcp2_cid* cid) {
  if (on_cid_) on_cid_(*cid, false);
  return 0;
}

int ConnectionCore::on_verify_certificate(gnutls_session_t session) {
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    verify_error_ = "server presented no certificate";
    return -1;
  }
  if (!verifier_) return 0;
  auto verdict = verifier_(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!verdict.ok()) {
    verify_error_ = verdict.error().message();
    return -1;
  }
  return 0;
}

// Bytes of a reset or closed stream will never be acknowledged: they leave the budget now.
void ConnectionCore::release_send_budget(StreamState& s) {
  if (s.tx_released) return;
  s.tx_released = true;
  send_buffered_ -= static_cast<std::size_t>(s.tx_written - s.tx_acked);
  for (auto& waiter : budget_waiters_) touch(waiter);
  budget_waiters_.clear();
}

void ConnectionCore::give_back_stream_credit(StreamState& s) {
  if (s.counted || s.local) return;
  s.counted = true;
  (s.bidi ? bidi_credit_ : uni_credit_).unsent += 1;
}

void ConnectionCore::extend_peer_streams(bool bidi) {
  auto& credit = bidi ? bidi_credit_ : uni_credit_;
  if (credit.unsent == 0 || !conn_ || !open()) return;
  const std::uint64_t headroom = credit.granted > credit.opened ? credit.granted - credit.opened : 0;
  if (headroom > credit.limit / 2) return;
  const std::uint64_t n = std::exchange(credit.unsent, 0);
  credit.granted += n;
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, n);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, n);
  }
  schedule_flush();
}

const std::shared_ptr<StreamState>& ConnectionCore::find(std::int64_t id) const {
  static const std::shared_ptr<StreamState> kNone;
  auto it = streams_.find(id);
  return it == streams_.end() ? kNone : it->second;
}

void ConnectionCore::touch(const std::shared_ptr<StreamState>& s) { touched_.push_back(s); }

}  // namespace tevla::quic::detail
