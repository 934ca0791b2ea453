// The parameters of an automatic device-map request.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace corrin_core {

struct AutoDeviceMapParams {
  struct Text {
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
  };
  struct Multimodal {
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
    std::pair<std::size_t, std::size_t> max_image_shape{1024, 1024};
    std::size_t max_num_images = 1;
  };
  std::variant<Text, Multimodal> value = Text{};

  std::size_t max_seq_len() const;
  std::size_t max_batch_size() const;
};

// "text[max_seq_len: 4096, max_batch_size: 1]" or
// "multimodal[max_seq_len: .., max_batch_size: .., max_image_shape: (h, w), max_num_images: ..]".
std::string to_string(const AutoDeviceMapParams& p);

}  // namespace corrin_core
