// The PTX that the build makes of each kernel source, with its own flags, for each architecture
// it targets: the properties that make the GPU's results the bytes the cpu back end gives.
#include "kernel_ptx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_ptx_files.h"

namespace {

using kernel_ptx::Entry;

const char* const kPtxFiles[] = {KERNEL_PTX_FILES};

struct Ptx {
  std::string path;
  std::vector<Entry> entries;
};

// Every PTX made of the kernel source `source` (its stem, "Tavrel").
std::vector<Ptx> ptx_of(const std::string& source) {
  std::vector<Ptx> found;
  for (const char* path : kPtxFiles) {
    if (std::filesystem::path(path).stem() != source) continue;
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    found.push_back({path, kernel_ptx::parse(text.str())});
  }
  return found;
}

// Runs `check` on kernel `name` in every PTX of `source`; it reports a fault, or nothing.
void check_kernel(const std::string& source, const std::string& name,
                  const std::function<std::string(const Entry&)>& check) {
  const std::vector<Ptx> all = ptx_of(source);
  ASSERT_FALSE(all.empty()) << "the build made no PTX of " << source;
  for (const Ptx& ptx : all) {
    const Entry* entry = kernel_ptx::find(ptx.entries, name);
    ASSERT_NE(entry, nullptr) << name << " is not in " << ptx.path;
    EXPECT_EQ(check(*entry), "") << name << " in " << ptx.path;
  }
}

TEST(KernelPtx, BlendRoundsEachMultiplyAndAddOnItsOwn) {
  check_kernel("Tavrel", "Compose_Images", kernel_ptx::separate_multiply_and_add_fault);
}

TEST(KernelPtx, BlendConvertsEachSumToUnsignedByTruncation) {
  check_kernel("Tavrel", "Compose_Images", kernel_ptx::unsigned_truncation_fault);
}

TEST(KernelPtx, MagnitudeTakesTheApproximateSquareRoot) {
  check_kernel("Quenlor", "MG", kernel_ptx::approximate_sqrt_fault);
}

TEST(KernelPtx, EveryGuardComparesTheIndexWithNAsSigned32BitValues) {
  struct Kernel {
    const char* source;
    const char* name;
    size_t n;  // N's position among the kernel's parameters
  };
  const Kernel kernels[] = {
      {"Tavrel", "Compose_Images", 4},
      {"Quenlor", "Dx", 2},
      {"Quenlor", "Dy", 2},
      {"Quenlor", "MG", 3},
      {"Brisvane", "Brisvane", 1},
      {"Haldrin", "suma1", 1},
  };
  for (const Kernel& k : kernels) {
    SCOPED_TRACE(k.name);
    check_kernel(k.source, k.name,
                 [&](const Entry& entry) { return kernel_ptx::signed_guard_fault(entry, k.n); });
  }
}

}  // namespace
