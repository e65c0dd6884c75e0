// The executor of the program's worker pool, for tasks that run beside the main strand
// (forwarders, the inspector, the signal listener). Set by run_program before main_async starts
// and valid until the process ends; callable from any thread. Code under test takes an executor
// as a parameter instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace tevla {

boost::asio::any_io_executor pool_executor();

namespace detail {
void set_pool_executor(boost::asio::any_io_executor executor);
}  // namespace detail

}  // namespace tevla
