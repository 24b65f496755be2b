// A small mutation driver for the LLVMFuzzerTestOneInput harnesses, for toolchains without
// libFuzzer support for this code (clang 14 cannot use libstdc++ 12's <expected>). Built with
// the sanitizers, it feeds seeds and random mutations of them for a bounded time.
// Usage: fuzz_x [seconds] [seed files...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:
        s.insert(pick(s.size() + 1), 1, static_cast<char>(rng()));
        break;
      case 3:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 4:
        s.resize(pick(s.size() + 1));
        break;
      case 5: {
        static const char* interesting[] = {"\x00", "\xff", "\x05", "\x03", "\x04", "\x01", "{", "}", "\"", ":", "null"};
        std::string ins = interesting[rng() % std::size(interesting)];
        s.insert(pick(s.size() + 1), ins);
        break;
      }
    }
  }
  return s;
}

}  // namespace

std::vector<std::string> fuzzSeeds();  // each harness names its own

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 10;
  std::vector<std::string> corpus = fuzzSeeds();
  for (int i = 2; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    corpus.push_back(ss.str());
  }
  if (corpus.empty()) corpus.push_back("");
  std::mt19937_64 rng(0x5eed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  size_t runs = 0;
  for (const auto& s : corpus) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), ++runs;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i) {
      std::string in = mutate(corpus[rng() % corpus.size()], rng);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
      ++runs;
      if (in.size() < 4096 && rng() % 64 == 0) corpus.push_back(std::move(in));
    }
  }
  std::printf("%zu inputs, no fault\n", runs);
  return 0;
}
