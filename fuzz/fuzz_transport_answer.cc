// An answer as libcurl delivers it: the input handed to CollectChunk in chunks of random
// sizes (drawn from the input itself, so a crash reproduces), then read as the operations
// read it: JsonUtf8ToGbk from a body offset, whose piece stays within its limit, and
// GetAnswerField.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "support/answer_field.h"
#include "support/text_conversion.h"
#include "support/transport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qevopay::fuzzing::InstallFuzzPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::minstd_rand random(static_cast<std::uint32_t>(std::hash<std::string_view>()(input)));

  std::string answer;
  std::size_t offset = 0;
  while (offset < input.size()) {
    // Mostly small chunks, now and then a large one, as a network delivers them.
    const std::size_t most = random() % 4 == 0 ? 4096 : 16;
    const std::size_t length = std::min<std::size_t>(1 + random() % most, input.size() - offset);
    // A copy of exactly the chunk, so that a read past it is caught.
    std::vector<char> chunk(input.begin() + offset, input.begin() + offset + length);
    const bool as_count = random() % 2 == 0;
    const std::size_t taken = as_count ? qevopay::CollectChunk(chunk.data(), 1, length, &answer)
                                       : qevopay::CollectChunk(chunk.data(), length, 1, &answer);
    QEVOPAY_FUZZ_CHECK(taken == length);
    offset += length;
  }
  QEVOPAY_FUZZ_CHECK(answer == input);

  // Wherever the headers end, the piece stays within the answer and its limit.
  const std::size_t body_offset = random() % (answer.size() + 2);
  const std::string piece = qevopay::JsonUtf8ToGbk(answer, body_offset);
  QEVOPAY_FUZZ_CHECK(piece.size() <= qevopay::kJsonPieceLimit);
  const std::string code = qevopay::GetAnswerField("return_code", piece);
  QEVOPAY_FUZZ_CHECK(code.size() <= qevopay::kAnswerFieldLimit);
  qevopay::fuzzing::TakeLogText();
  return 0;
}
