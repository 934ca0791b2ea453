#include "hub/digest.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace hub {

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, algorithm == Algorithm::Sha256 ? EVP_sha256() : EVP_sha1(),
                    nullptr);
}
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::span<const char> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Digest::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

struct BackgroundDigest::Shared {
  static constexpr size_t kBuffer = 4u << 20;
  static constexpr size_t kQueued = 4;

  explicit Shared(Digest d) : digest(std::move(d)) {}

  Digest digest;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<char>> full;  // waiting to be hashed
  std::vector<std::vector<char>> spare;
  std::vector<char> filling;
  bool closing = false;
  std::thread worker;
  bool finished = false;
  std::string result;

  void run() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return closing || !full.empty(); });
      if (full.empty()) return;
      std::vector<char> buf = std::move(full.front());
      full.pop_front();
      lock.unlock();
      digest.update(std::span<const char>(buf.data(), buf.size()));
      buf.clear();
      lock.lock();
      spare.push_back(std::move(buf));
      cv.notify_all();
    }
  }

  void hand_over() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return full.size() < kQueued; });
    full.push_back(std::move(filling));
    if (!spare.empty()) {
      filling = std::move(spare.back());
      spare.pop_back();
    } else {
      filling = {};
    }
    cv.notify_all();
  }

  std::string finish() {
    if (finished) return result;
    if (!filling.empty()) hand_over();
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
    finished = true;
    result = digest.hex();
    return result;
  }
};

BackgroundDigest::BackgroundDigest(Digest digest)
    : shared_(std::make_unique<Shared>(std::move(digest))) {
  shared_->filling.reserve(Shared::kBuffer);
  shared_->worker = std::thread([s = shared_.get()] { s->run(); });
}

BackgroundDigest::~BackgroundDigest() { shared_->finish(); }

void BackgroundDigest::update(std::span<const char> bytes) {
  Shared& s = *shared_;
  while (!bytes.empty()) {
    if (s.filling.capacity() < Shared::kBuffer) s.filling.reserve(Shared::kBuffer);
    size_t n = std::min(bytes.size(), Shared::kBuffer - s.filling.size());
    s.filling.insert(s.filling.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (s.filling.size() == Shared::kBuffer) s.hand_over();
  }
}

std::string BackgroundDigest::hex() { return shared_->finish(); }

std::string sha256_hex(std::string_view bytes) {
  Digest d(Digest::Algorithm::Sha256);
  d.update(bytes);
  return d.hex();
}

}  // namespace hub
