// `port_held_elsewhere`: whether some other socket already holds a local address that a group of
// SO_REUSEPORT sockets is about to bind.
//
// Why: Linux lets any later socket of the same user that sets SO_REUSEPORT join such a group, and
// then hands it a share of the new connections (TCP) or of the datagrams (UDP). A second relay
// started on a port that a first one still serves would silently split the visitors and tunnel
// clients between the two. A plain bind of a throwaway socket first (no SO_REUSEPORT) turns that
// into the usual "address in use", as a single listener would have it.
//
// TCP: the probe sets SO_REUSEADDR, as the listeners do, so connections of an earlier process
// waiting out TIME_WAIT on the port are no conflict; only a socket bound there is. UDP: the probe
// sets nothing, so any socket bound there is a conflict.
// Port 0 is never held (the system picks a free port). Blocking system calls only; any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace tevla::io {

// An empty code: the address is free now. address_in_use, or whatever the probe's bind failed with.
boost::system::error_code port_held_elsewhere(const boost::asio::ip::tcp::endpoint& local);
boost::system::error_code port_held_elsewhere(const boost::asio::ip::udp::endpoint& local);

}  // namespace tevla::io
