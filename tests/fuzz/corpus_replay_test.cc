// Replays the whole fuzz corpus (the seeds and every input that once found
// a fault) through the fuzz entry points in the ordinary build, so a
// regression shows in every test run, not only under the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/entry-points.h"

namespace trv::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<const Target*> AllTargets() {
  std::vector<const Target*> out;
  for (const Target* t = kTargets; t->name != nullptr; ++t) out.push_back(t);
  return out;
}

class CorpusReplay : public ::testing::TestWithParam<const Target*> {};

TEST_P(CorpusReplay, EveryStoredInputRunsThrough) {
  const Target& target = *GetParam();
  fs::path dir = fs::path(TRV_FUZZ_CORPUS) / target.name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t replayed = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(0, target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ++replayed;
  }
  EXPECT_GE(replayed, 2u) << "a target's corpus holds at least two real inputs";
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(AllTargets()),
                         [](const ::testing::TestParamInfo<const Target*>& info) {
                           return std::string(info.param->name);
                         });

}  // namespace
}  // namespace trv::fuzz
