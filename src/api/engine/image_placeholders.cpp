/*
 * Turns a rendered prompt into token ids where each image placeholder becomes a run of image pad
 * ids sized by its image's grid. It records the byte offset of the pad token inside every
 * placeholder and tokenizes the prompt with offsets. It then expands only the pad tokens that
 * start at those offsets and retokenizes any other vision pad token as plain text.
 */
#include "engine/image_placeholders.h"

#include "base/no_destructor.h"
#include "prompt/chat_template.h"

using chat_template::kImagePlaceholder;

const std::unordered_set<int32_t>& vision_pad_set() {
  static const NoDestructor<std::unordered_set<int32_t>> set(std::unordered_set<int32_t>{kImagePadId, kVideoPadId});
  return *set;
}

bool expand_image_placeholders(std::string_view prompt, const Tokenizer& tok, const std::vector<ImageInput>& images,
                               std::vector<int32_t>* ids, std::string* error, std::vector<uint64_t>* offsets) {
  static constexpr size_t kPadOffset = kImagePlaceholder.find("<|image_pad|>");
  static_assert(kPadOffset != std::string_view::npos);
  error->clear();
  std::vector<uint64_t> pads;
  for (size_t at = prompt.find(kImagePlaceholder); at != std::string_view::npos;
       at = prompt.find(kImagePlaceholder, at + kImagePlaceholder.size()))
    pads.push_back(at + kPadOffset);
  if (pads.size() != images.size()) {
    *error = "image placeholder count does not match the number of supplied images";
    return false;
  }
  const std::vector<TokenSpan> spans = tok.encode_with_offsets(prompt);
  ids->clear();
  ids->reserve(spans.size());
  if (offsets) {
    offsets->clear();
    offsets->reserve(spans.size());
  }
  auto append = [&](int32_t id, uint64_t offset, size_t count) {
    ids->insert(ids->end(), count, id);
    if (offsets) offsets->insert(offsets->end(), count, offset);
  };
  size_t n = 0;
  for (const TokenSpan& span : spans) {
    // Matching the byte offset as well as the id keeps a pad id typed elsewhere in the prompt from
    // being expanded.
    if (span.id == kImagePadId && n < pads.size() && span.begin == pads[n]) {
      const ImageInput& img = images[n++];
      // A 1 x 28 x 28 grid gives 784 / 4 = 196 pads; the int64 product keeps large grids from
      // overflowing.
      append(kImagePadId, span.begin, static_cast<size_t>(int64_t{img.grid_t} * img.grid_h * img.grid_w / 4));
    } else if (!is_vision_pad(span.id)) {
      append(span.id, span.begin, 1);
    } else {
      const std::string_view text = prompt.substr(span.begin, span.end - span.begin);
      for (const TokenSpan& sub : tok.encode_with_offsets(text, &vision_pad_set()))
        append(sub.id, span.begin + sub.begin, 1);
    }
  }
  // Falls short when the tokenizer split or merged a placeholder's pad token, so its recorded
  // offset never matched.
  if (n != pads.size()) {
    *error = "the tokenizer did not preserve an image placeholder token";
    return false;
  }
  return true;
}
