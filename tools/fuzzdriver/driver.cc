// Bounded stand-alone driver for fuzz targets built without libFuzzer:
// runs the corpus files given on the command line, then random and mutated
// inputs (at most --max-len bytes, 65,536 by default) until --seconds or
// --runs is reached.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  double seconds = 5;
  long runs = 1000000;
  size_t max_len = 65536;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = atol(argv[++i]);
    } else if (a == "--max-len" && i + 1 < argc) {
      max_len = strtoul(argv[++i], nullptr, 10);
    } else {
      // Anything not matched above is taken as a corpus file, including an option whose value is
      // missing.
      std::ifstream f(a, std::ios::binary);
      if (!f) {
        fprintf(stderr, "fuzz driver: cannot read %s\n", a.c_str());
        return 2;
      }
      corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  // Corpus files run whole: neither max_len nor the deadline applies to them.
  for (auto &c : corpus)
    LLVMFuzzerTestOneInput(c.data(), c.size());
  // The picking below divides by corpus.size(), so there must be at least one entry; an empty one
  // can still grow by insertion.
  if (corpus.empty()) corpus.emplace_back();

  // The fixed seed makes the same corpus and options give the same sequence of inputs; the
  // deadline only decides how far it gets.
  std::mt19937_64 rng(0x5eed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long n = 0;
  std::vector<uint8_t> buf;
  // The clock is read between inputs, so a slow one can overrun the deadline.
  for (; n < runs && std::chrono::steady_clock::now() < deadline; n++) {
    buf = corpus[rng() % corpus.size()];
    int edits = 1 + rng() % 8;
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
      case 0:
        if (!buf.empty()) buf[rng() % buf.size()] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        buf.insert(buf.begin() + (buf.empty() ? 0 : rng() % buf.size()), uint8_t(rng()));
        break;
      case 2:
        if (!buf.empty()) buf.erase(buf.begin() + rng() % buf.size());
        break;
      default:
        // Only ever shortens or keeps the length: the new size lies between 0 and the present one.
        if (!buf.empty()) buf.resize(rng() % (buf.size() + 1));
        break;
      }
    }
    if (buf.size() > max_len) buf.resize(max_len);
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    // Keeping every 64th input lets edits pile up over generations. From one seed, additions at n
    // = 0, 64, 128 and so on reach the cap of 256 at n = 16256.
    if (n % 64 == 0 && corpus.size() < 256) corpus.push_back(buf);
  }
  printf("fuzz driver: %ld inputs\n", n);
  return 0;
}
