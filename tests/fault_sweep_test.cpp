// Every checked runtime call of every program failed in turn through CPU_RUNTIME_FAIL, and every
// allocation and kernel that a check reports on: the program prints that check's message and
// nothing else, and exits with status 1 by itself. The exit is then at that check, so nothing
// after it ran: the checks after it have lines of their own, and every image program ends in a
// window shown until a key is pressed, which would keep it running until the harness killed it.
#include <ostream>
#include <string>

#include "harness.h"
#include "program_test.h"

namespace {

using program_test::check_message;

struct Failure {
  const char* program;
  const char* source;
  const char* rule;
  const char* check;   // text on the line of the check that reports it
  cudaError_t status;  // what that check reports
  // The kernel that the runtime reports for writing through the null pointer of an allocation
  // that failed unchecked, or null.
  const char* faulting_kernel = nullptr;
};

const char* const kHaldrin = "haldrin/Haldrin.cu";
const char* const kTavrel = "tavrel/Tavrel.cpp";
const char* const kQuenlor = "quenlor/Quenlor.cpp";
const char* const kBrisvane = "brisvane/Brisvane.cpp";
const char* const kSorquil = "sorquil/Sorquil.cpp";

// Check texts that stand on exactly one line of their source.
const char* const kHaldrinMalloc = "CUDA_CHECK(cudaMalloc";
const char* const kHaldrinLastError = "CUDA_CHECK_LAST";
const char* const kFirstImage = "CUDA_CHECK(cudaMemcpy(Image1_dev";
const char* const kSecondImage = "CUDA_CHECK(cudaMemcpy(Image2_dev";
const char* const kBlendBack = "CUDA_CHECK(cudaMemcpy(composed.data";
const char* const kToDevice = "cudaMemcpyHostToDevice";
const char* const kBack = "cudaMemcpyDeviceToHost";

const Failure kFailures[] = {
    {"Haldrin", kHaldrin, "device", kHaldrinMalloc, cudaErrorNoDevice},
    {"Haldrin", kHaldrin, "cudaMalloc:1", kHaldrinMalloc, cudaErrorMemoryAllocation},
    {"Haldrin", kHaldrin, "cudaMemcpy:1", kToDevice, cudaErrorInvalidValue},
    {"Haldrin", kHaldrin, "cudaMemcpy:2", kBack, cudaErrorInvalidValue},
    // The kernel's failure surfaces at the copy that waits for it.
    {"Haldrin", kHaldrin, "kernel:1", kBack, cudaErrorLaunchFailure},
    // A refused launch goes unnoticed until the last error is read.
    {"Haldrin", kHaldrin, "launch:1", kHaldrinLastError, cudaErrorInvalidConfiguration},
    {"Haldrin", kHaldrin, "cudaFree:1", "CUDA_CHECK(cudaFree", cudaErrorInvalidValue},

    // The image programs do not check cudaSetDevice or their allocations: a missing device or
    // a null device pointer shows at the first copy to or from it.
    {"Tavrel", kTavrel, "device", kFirstImage, cudaErrorNoDevice},
    {"Tavrel", kTavrel, "cudaMalloc:1", kFirstImage, cudaErrorInvalidValue},
    {"Tavrel", kTavrel, "cudaMalloc:2", kSecondImage, cudaErrorInvalidValue},
    {"Tavrel", kTavrel, "cudaMalloc:3", kBlendBack, cudaErrorIllegalAddress, "Compose_Images"},
    {"Tavrel", kTavrel, "cudaMemcpy:1", kFirstImage, cudaErrorInvalidValue},
    {"Tavrel", kTavrel, "cudaMemcpy:2", kSecondImage, cudaErrorInvalidValue},
    {"Tavrel", kTavrel, "cudaMemcpy:3", kBlendBack, cudaErrorInvalidValue},
    // The copy back of the fourth pass of the display loop.
    {"Tavrel", kTavrel, "cudaMemcpy:6", kBlendBack, cudaErrorInvalidValue},
    {"Tavrel", kTavrel, "kernel:1", kBlendBack, cudaErrorLaunchFailure},
    {"Tavrel", kTavrel, "kernel:2", kBlendBack, cudaErrorLaunchFailure},

    {"Quenlor", kQuenlor, "device", kToDevice, cudaErrorNoDevice},
    {"Quenlor", kQuenlor, "cudaMalloc:1", kToDevice, cudaErrorInvalidValue},
    // After a kernel's fault the later kernels do not run.
    {"Quenlor", kQuenlor, "cudaMalloc:2", kBack, cudaErrorIllegalAddress, "Dx"},
    {"Quenlor", kQuenlor, "cudaMalloc:3", kBack, cudaErrorIllegalAddress, "Dy"},
    {"Quenlor", kQuenlor, "cudaMalloc:4", kBack, cudaErrorIllegalAddress, "MG"},
    {"Quenlor", kQuenlor, "cudaMemcpy:1", kToDevice, cudaErrorInvalidValue},
    {"Quenlor", kQuenlor, "cudaMemcpy:2", kBack, cudaErrorInvalidValue},
    {"Quenlor", kQuenlor, "kernel:1", kBack, cudaErrorLaunchFailure},
    {"Quenlor", kQuenlor, "kernel:2", kBack, cudaErrorLaunchFailure},
    {"Quenlor", kQuenlor, "kernel:3", kBack, cudaErrorLaunchFailure},

    {"Brisvane", kBrisvane, "device", kToDevice, cudaErrorNoDevice},
    {"Brisvane", kBrisvane, "cudaMalloc:1", kToDevice, cudaErrorInvalidValue},
    {"Brisvane", kBrisvane, "cudaMemcpy:1", kToDevice, cudaErrorInvalidValue},
    {"Brisvane", kBrisvane, "cudaMemcpy:2", kBack, cudaErrorInvalidValue},
    {"Brisvane", kBrisvane, "kernel:1", kBack, cudaErrorLaunchFailure},

    {"Sorquil", kSorquil, "device", kToDevice, cudaErrorNoDevice},
    {"Sorquil", kSorquil, "cudaMalloc:1", kToDevice, cudaErrorInvalidValue},
    {"Sorquil", kSorquil, "cudaMemcpy:1", kToDevice, cudaErrorInvalidValue},
    {"Sorquil", kSorquil, "cudaMemcpy:2", kBack, cudaErrorInvalidValue},
};

// All that the failure makes the program write on standard error.
std::string expected_err(const Failure& f) {
  std::string err;
  if (f.faulting_kernel != nullptr) {
    // Thread 0 of block 0 is the first to store through the null pointer.
    err = "cpu runtime: kernel " + std::string(f.faulting_kernel) +
          ", block (0, 0, 0) thread (0, 0, 0): write to 0x0, through a null pointer; the launch "
          "was aborted\n";
  }
  if (std::string(f.check) == kHaldrinLastError) {
    return err + "Cuda error: Error... in file '" + f.source + "' in line " +
           std::to_string(program_test::line_of(f.source, f.check)) + " : " +
           cudaGetErrorString(f.status) + ".\n";
  }
  return err + check_message(f.source, f.check, f.status);
}

// Haldrin prints its first block before any runtime call and its second only after its last
// copy back has been checked; the image programs print nothing.
std::string expected_out(const Failure& f) {
  if (std::string(f.program) != "Haldrin") return "";
  return std::string(f.rule) == "cudaFree:1" ? program_test::haldrin_output()
                                             : program_test::haldrin_first_block();
}

class FaultSweep : public ::testing::TestWithParam<Failure> {};

TEST_P(FaultSweep, TheCheckThatSeesTheFailureReportsItAndTheProgramEndsThere) {
  const Failure& f = GetParam();
  // Images of more than 16384 pixels, so that every kernel runs on all the workers.
  harness::ScratchTree tree;
  const std::string image = program_test::png_bytes(program_test::random_image(161, 121, 1));
  for (const char* file : {"baboon.jpg", "oskeval.jpg", "Calibration_Grid.bmp", "Estacion.jpg"}) {
    tree.write_bytes(file, image);
  }
  harness::Program p(program_test::program(f.program), tree.workdir(),
                     {{"CPU_RUNTIME_FAIL", f.rule}});
  const harness::RunResult r = p.wait_exit();
  EXPECT_EQ(r.out, expected_out(f));
  EXPECT_EQ(r.err, expected_err(f));
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
}

// How a case is named in test names and messages.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.program << " " << f.rule; }

INSTANTIATE_TEST_SUITE_P(EveryCheck, FaultSweep, ::testing::ValuesIn(kFailures));

}  // namespace
