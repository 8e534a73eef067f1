#include "feeds/blocking_pool.hpp"

namespace zv::feeds {

std::shared_ptr<net::Runtime> BlockingPool::threads() {
  std::lock_guard l(mu_);
  if (!threads_) threads_ = net::Runtime::create(kThreads);
  return threads_;
}

}  // namespace zv::feeds
