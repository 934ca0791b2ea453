// Downloading one 1 GB file from a loopback stand-in hub with the hub client
// (size and sha256 checked, written into the cache layout) against `curl -o`
// of the same URL in the same run. Prints seconds and GB/s of each, best of
// several interleaved rounds, and the client/curl throughput ratio.
//
// The client makes its blob durable (fsync) before giving it its final name;
// curl -o leaves the file in the page cache, so on a slow disk the gap is the
// write-back. Files live under /tmp and are removed at the end.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hub/api.h"
#include "hub/digest.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) << 20 : size_t(1) << 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("hub-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "source.bin";

  // The file: pseudo-random bytes, so nothing on the way can compress it.
  {
    std::vector<uint64_t> buf(1 << 17);
    uint64_t x = 88172645463325252ull;
    FILE* f = std::fopen(source.c_str(), "wb");
    for (size_t done = 0; done < size; done += buf.size() * 8) {
      for (auto& v : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      std::fwrite(buf.data(), 1, std::min(size - done, buf.size() * 8), f);
    }
    std::fclose(f);
  }
  int fd = ::open(source.c_str(), O_RDONLY);
  const char* data = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  const std::string sha = hub::sha256_hex(std::string_view(data, size));

  httplib::Server server;
  server.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
             [&](const httplib::Request& req, httplib::Response& res) {
               res.set_header("X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567");
               res.set_header("ETag", "\"" + sha + "\"");
               if (req.method == "HEAD") {
                 res.set_header("Content-Length", std::to_string(size));
                 return;
               }
               res.set_content_provider(size, "application/octet-stream",
                                        [&](size_t off, size_t len, httplib::DataSink& sink) {
                                          return sink.write(data + off, std::min<size_t>(len, 1 << 20));
                                        });
             });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);

  using clock = std::chrono::steady_clock;
  double best_client = 1e9, best_curl = 1e9;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    const fs::path cache = dir / "cache";
    fs::remove_all(cache);
    auto t0 = clock::now();
    auto client = hub::ClientBuilder(hub::Cache(cache)).with_endpoint(endpoint).build();
    auto got = client->model("org/model").get("model.gguf");
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (!got || fs::file_size(*got) != size) {
      std::fprintf(stderr, "client download failed: %s\n", got ? "size" : got.error().text().c_str());
      ok = false;
      break;
    }
    best_client = std::min(best_client, s);
    fs::remove_all(cache);

    const fs::path out = dir / "curl.bin";
    const std::string cmd = "curl -s -f -o " + out.string() + " " + endpoint +
                            "/org/model/resolve/main/model.gguf";
    t0 = clock::now();
    int rc = std::system(cmd.c_str());
    s = std::chrono::duration<double>(clock::now() - t0).count();
    if (rc != 0 || fs::file_size(out) != size) {
      std::fprintf(stderr, "curl failed\n");
      ok = false;
      break;
    }
    best_curl = std::min(best_curl, s);
    fs::remove(out);
  }
  server.stop();
  th.join();
  ::munmap(const_cast<char*>(data), size);
  ::close(fd);
  fs::remove_all(dir);
  if (!ok) return 1;
  const double gb = double(size) / 1e9;
  std::printf("file %.2f GB, best of %d rounds\n", gb, rounds);
  std::printf("hub client : %.3f s  %.2f GB/s (sha256, cache layout, fsync before the rename)\n", best_client,
              gb / best_client);
  std::printf("curl -o    : %.3f s  %.2f GB/s\n", best_curl, gb / best_curl);
  std::printf("ratio      : %.2fx\n", best_curl / best_client);
  return 0;
}
