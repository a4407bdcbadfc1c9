// Replays every input kept for the fuzz targets (seeds and inputs that once
// failed) through the same bodies the fuzzers run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/fuzz_targets.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

using fuzz_body = std::string (*)(const std::uint8_t*, std::size_t);

// body returns an empty string when an input passes and a text naming the problem otherwise. The
// corpus is found from this source file's path, so the source tree must be present when the test
// runs. A missing folder ends the replay at once, and an empty one fails through the file count.
void replay(const std::string& target, fuzz_body body) {
  const fs::path dir =
      fs::path(__FILE__).parent_path() / ".." / "fuzz" / "corpus" / target;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::string problem;
    // Console output is swallowed here; only the returned text decides the outcome.
    capture_console([&] {
      problem = body(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     bytes.size());
    });
    EXPECT_EQ(problem, "") << entry.path().filename();
    ++files;
  }
  EXPECT_GT(files, 0) << "no inputs in " << dir;
}

TEST(FuzzCorpus, TreeStringsReadEvaluateAndWriteBack) {
  replay("tree_string", orvex_fuzz::run_tree_string);
}

TEST(FuzzCorpus, LevelCodesRoundTrip) {
  replay("level_codes", orvex_fuzz::run_level_codes);
}

}  // namespace
