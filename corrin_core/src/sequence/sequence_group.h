// The results of all sequences (choices) of one request, and the request's
// token and time totals from which the response's usage is computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "corrin_core/request.h"

namespace corrin_core {

using u128 = unsigned __int128;

struct SequenceGroup {
  SequenceGroup(std::size_t n_choices, bool is_streaming, bool is_chat,
                std::optional<std::size_t> best_of = std::nullopt)
      : best_of(best_of), n_choices(n_choices), is_streaming(is_streaming), is_chat(is_chat) {}

  Usage get_usage() const;
  // In insertion order; with best_of k, the k best by score (stable, highest first).
  std::vector<CompletionChoice> get_completion_choices() const;

  std::optional<std::size_t> best_of;
  u128 total_prompt_time_ms = 0;
  u128 total_time_ms = 0;
  u128 total_completion_time_ms = 0;
  std::vector<Choice> choices;
  std::vector<ImageChoice> image_choices;
  struct SpeechPcm {
    std::shared_ptr<const std::vector<float>> samples;
    std::size_t rate = 0;
    std::size_t channels = 0;
  };
  std::vector<SpeechPcm> speech_pcms;
  std::vector<std::pair<std::vector<Tensor>, std::vector<uint32_t>>> raw_choices;
  std::vector<std::vector<float>> embedding_choices;
  std::vector<std::pair<float, CompletionChoice>> completion_choices;
  std::vector<ChunkChoice> chat_streaming_chunks;
  std::vector<CompletionChunkChoice> completion_streaming_chunks;
  std::size_t n_choices;
  std::size_t total_prompt_toks = 0;
  std::size_t total_toks = 0;
  bool is_streaming;
  bool is_chat;
};

// The group as the sequences of one request share it. The engine's code is
// synchronous, so it takes the lock by trying and yielding the thread until
// the try succeeds, never by sleeping on it.
class SharedGroup {
 public:
  explicit SharedGroup(SequenceGroup g) : cell_(std::make_shared<Cell>(std::move(g))) {}

  // Holds the group locked; the group stays alive while the guard does.
  class Guard {
   public:
    SequenceGroup* operator->() const { return group_; }
    SequenceGroup& operator*() const { return *group_; }

   private:
    friend class SharedGroup;
    Guard(std::shared_ptr<void> keep, SequenceGroup* g, std::unique_lock<std::mutex> l)
        : keep_(std::move(keep)), group_(g), lock_(std::move(l)) {}
    std::shared_ptr<void> keep_;
    SequenceGroup* group_;
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock() const {
    std::unique_lock l(cell_->m, std::defer_lock);
    while (!l.try_lock()) std::this_thread::yield();
    return Guard(cell_, &cell_->group, std::move(l));
  }

  long use_count() const { return cell_.use_count(); }

 private:
  struct Cell {
    explicit Cell(SequenceGroup g) : group(std::move(g)) {}
    SequenceGroup group;
    std::mutex m;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace corrin_core
