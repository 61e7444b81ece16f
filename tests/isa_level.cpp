// Linked into a test binary that ctest runs once per instruction-set level: the tests run at the
// level CPU_RUNTIME_ISA names, and are skipped where the processor lacks it.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class RequestedLevel : public testing::Environment {
 public:
  void SetUp() override {
    const char* requested = std::getenv("CPU_RUNTIME_ISA");
    if (requested == nullptr || *requested == '\0') return;
    for (int k = 0; k < cpu_runtime::kIsaCount; ++k) {
      const auto level = static_cast<cpu_runtime::Isa>(k);
      if (requested != std::string(cpu_runtime::isa_name(level))) continue;
      if (!cpu_runtime::isa_supported(level)) {
        GTEST_SKIP() << "this processor does not support " << requested;
      }
      ASSERT_EQ(cpu_runtime::isa(), level) << "the kernels do not run at the requested level";
      return;
    }
    FAIL() << "CPU_RUNTIME_ISA names no level: " << requested;
  }
};

const testing::Environment* const requested_level =
    testing::AddGlobalTestEnvironment(new RequestedLevel);

}  // namespace
