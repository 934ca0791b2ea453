#include <webview/task_pool.h>

#include <future>

#include <pthread.h>
#include <spdlog/spdlog.h>

namespace webview {

TaskPool::TaskPool(std::size_t workers) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i)
    workers_.emplace_back([shared = shared_, i] {
      std::string name = "shell-task-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      work(shared);
    });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  for (auto& w : workers_) {
    if (w.get_id() == std::this_thread::get_id())
      w.detach();  // it holds the shared queue itself and ends after this task
    else
      w.join();
  }
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(task));
  }
  shared_->cv.notify_one();
}

void TaskPool::block_on(std::function<void()> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  spawn([&] {
    // Set even when the task throws, so the caller never waits forever.
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } signal{done};
    task();
  });
  fut.wait();
}

void TaskPool::work(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->queue.empty()) return;
      task = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("a task failed: {}", e.what());
    } catch (...) {
      spdlog::error("a task failed");
    }
    // The task (and what it holds) goes away here, before the next wait.
    task = nullptr;
  }
}

}  // namespace webview
