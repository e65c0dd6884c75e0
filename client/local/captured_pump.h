// The forwarder's capture path: the byte pump with both directions teed into capture buffers
// of `store` (the relay's bytes towards the local service, and the local service's answer),
// then, once both directions have ended, the record built, its budget settled and the record
// pushed. Forwarding itself is as without capture: the tees copy what is read and nothing else.
//
// Owns both sides and shares the store; runs on the caller's strand as the plain pump does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "client/capture/capture_store.h"
#include "common/io/quic_side.h"
#include "common/io/tcp_side.h"

namespace tevla {

boost::asio::awaitable<void> pump_and_capture(io::TcpSide local, io::QuicSide relay,
                                              std::shared_ptr<CaptureStore> store);

// Now, as a capture record's time.
CaptureTime capture_time_now();

}  // namespace tevla
