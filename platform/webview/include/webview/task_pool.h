// The shell's multi-threaded async runtime: a fixed set of worker threads
// running spawned tasks. "Awaiting" inside a task is a blocking wait, so a
// task that waits long should not starve others: there are enough workers
// for the handful of long waits the program has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace webview {

class TaskPool {
 public:
  explicit TaskPool(std::size_t workers);
  // Finishes queued tasks, then joins. May run on one of its own workers
  // (a task holding the last handle of the application): that worker is
  // left to end by itself.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker; the caller keeps no handle. Thread-safe. A task
  // that throws is logged and dropped: it never takes the worker down.
  void spawn(std::function<void()> task);

  // Runs `task` on a worker and blocks the caller until it has finished.
  void block_on(std::function<void()> task);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::thread> workers_;
};

}  // namespace webview
