/*
 * Keeps one process-wide executor behind a mutex; readers receive a copy, so they use it without
 * holding the lock.
 */
#include "client/runtime.h"

#include <mutex>

namespace tevla {
namespace {

std::mutex g_mutex;
boost::asio::any_io_executor g_pool;

}  // namespace

boost::asio::any_io_executor pool_executor() {
  std::lock_guard lock(g_mutex);
  return g_pool;
}

void detail::set_pool_executor(boost::asio::any_io_executor executor) {
  std::lock_guard lock(g_mutex);
  g_pool = std::move(executor);
}

}  // namespace tevla
