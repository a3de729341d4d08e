// A small mutation driver for fuzz targets, so that every decoder of outside input gets a short
// fuzz run in the sanitizer build without a coverage-guided fuzzing toolchain.
//
//   <target> [--iterations N] [--seed S] [seed files or directories...]
//
// Each iteration takes one seed input, applies one to four random edits (bit flips, byte
// changes, insertions and deletions, duplicated ranges, splices with another seed, tokens of
// the formats the targets read) and passes the result to the target. Runs are reproducible:
// the same seed number gives the same inputs. When the target dies (a sanitizer report, an abort,
// a crash) the input it was running is written to "fuzz-crash" in the working directory.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const std::string* g_current = nullptr;

void WriteCurrentInput() {
  if (g_current == nullptr) return;
  int fd = ::open("fuzz-crash", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, g_current->data(), g_current->size());
  (void)ignored;
  ::close(fd);
  static const char msg[] = "fuzz: the failing input is in ./fuzz-crash\n";
  ignored = ::write(2, msg, sizeof msg - 1);
}

void OnFatalSignal(int sig) {
  WriteCurrentInput();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

const char* const kTokens[] = {
    "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "0", "-1", "-0", "2.5", "1e309",
    "18446744073709551615", "18446744073709551616", "-9223372036854775809", "\"\\u0000\"",
    "\"\\ud800\"", "\xff", "\xc3\x28", "\n", "\r\n", "\\", "/", "%", "\"a\":", "{}", "[]",
};

std::vector<std::string> LoadSeeds(const std::vector<std::string>& paths) {
  std::vector<std::string> seeds;
  auto load = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const auto& path : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(path)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) load(f);
    } else if (std::filesystem::is_regular_file(path, ec)) {
      load(path);
    }
  }
  if (seeds.empty()) {
    seeds.push_back("{}");
  }
  return seeds;
}

void Mutate(std::string& s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:
        s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), static_cast<char>(rng()));
        break;
      case 3:
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        }
        break;
      case 4:
        if (!s.empty() && s.size() < 1 << 16) {
          size_t at = pick(s.size());
          size_t len = 1 + pick(std::min<size_t>(64, s.size() - at));
          s.insert(pick(s.size() + 1), s.substr(at, len));
        }
        break;
      case 5: {
        const std::string& other = seeds[pick(seeds.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      default:
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 20000;
  uint64_t seed = 1;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--iterations" && i + 1 < argc) {
      iterations = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      paths.push_back(a);
    }
  }
  if (const char* env = std::getenv("QUORIX_FUZZ_ITERATIONS")) {
    iterations = std::strtol(env, nullptr, 10);
  }
  const std::vector<std::string> seeds = LoadSeeds(paths);
  __sanitizer_set_death_callback(WriteCurrentInput);
  std::signal(SIGABRT, OnFatalSignal);
  std::signal(SIGSEGV, OnFatalSignal);
  std::mt19937_64 rng(seed);
  for (const auto& s : seeds) {
    g_current = &s;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  for (long it = 0; it < iterations; ++it) {
    std::string input = seeds[static_cast<size_t>(rng() % seeds.size())];
    Mutate(input, seeds, rng);
    g_current = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  g_current = nullptr;
  std::printf("%ld inputs from %zu seeds ran without a fault\n", iterations, seeds.size());
  return 0;
}
