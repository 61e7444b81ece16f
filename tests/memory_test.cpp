// The memory calls: every kind of memory (device, pinned, mapped, registered, managed, pitched)
// used by kernels and copied between, 2-D copies and fills, pointer attributes, and each misuse
// with its status, touching nothing.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu_conventions.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each thread works on the one element its linear index names, tripling it and adding that index,
// so an element is touched by a single thread and no atomics are needed. An element of -286 at
// index 2 becomes -286 * 3 + 2 = -856.
__global__ void scale_and_add(int* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  // A grid is made of whole blocks, so it can hold more threads than elements: covering 1000
  // elements with blocks of 128 takes 8 blocks, 1024 threads, and the last 24 must leave here or
  // they would write past the array.
  if (static_cast<int>(i) >= N) return;
  values[i] = values[i] * 3 + static_cast<int>(i);
}

// Each thread of a 2-D grid adds its column to its element of a pitched array.
__global__ void add_column(char* base, size_t pitch, int width, int height) {
  // x is the column and y the row of this thread over the whole grid, not just within its block.
  // The launch below uses 2 x 2 blocks of 8 x 4 threads, so x runs to 15 and y to 7.
  const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
  // Both bounds are needed: for 13 columns and 5 rows, the thread at x = 14, y = 2 would write
  // into the row's padding, and one at y = 6 would write beyond the last row.
  if (static_cast<int>(x) >= width || static_cast<int>(y) >= height) return;
  // The pitch counts bytes, so the step to row y is taken on the char pointer before the cast.
  // Taken on an int pointer it would go four times too far.
  int* row = reinterpret_cast<int*>(base + y * pitch);
  row[x] += static_cast<int>(x);
}

// Selects how Memory obtains its bytes and how it gives them back. A new value needs a branch in
// both of its switches and a row in kKinds, or the loops over kinds will not cover it.
enum class Kind { kHost, kDevice, kPinned, kMapped, kRegistered, kManaged };

// One row of expectations about a kind of memory. The tests loop over these rows and derive from
// the flags which calls must succeed and which must be refused, instead of listing each
// combination by hand.
struct KindCase {
  const char* name;
  Kind kind;
  bool device_side;  // what an explicit copy kind may name as device memory
  bool host_access;  // what the host may read and write directly, as on a GPU
  // What cudaPointerGetAttributes says of it: the pointers are the address given, or null.
  cudaMemoryType type;
  // The device the attributes must report: 0 for memory the runtime knows, cudaInvalidDeviceId for
  // plain host memory.
  int device;
  // True when devicePointer must equal the very address asked about, false when it must be null.
  // host_pointer works the same way for hostPointer.
  bool device_pointer;
  bool host_pointer;
};

// Pinned, mapped and registered memory share the type cudaMemoryTypeHost, and the attribute test
// relies on that type to decide whether cudaHostGetDevicePointer must succeed. Only the plain host
// row has device_side false, and only the device row has host_access false.
const KindCase kKinds[] = {
    {"host", Kind::kHost, false, true, cudaMemoryTypeUnregistered, cudaInvalidDeviceId, false,
     true},
    {"device", Kind::kDevice, true, false, cudaMemoryTypeDevice, 0, true, false},
    {"pinned", Kind::kPinned, true, true, cudaMemoryTypeHost, 0, true, true},
    {"mapped", Kind::kMapped, true, true, cudaMemoryTypeHost, 0, true, true},
    {"registered", Kind::kRegistered, true, true, cudaMemoryTypeHost, 0, true, true},
    {"managed", Kind::kManaged, true, true, cudaMemoryTypeManaged, 0, true, true},
};

// `size` bytes of one kind, freed as that kind is freed.
class Memory {
 public:
  // Failures are reported with EXPECT because the fatal ASSERT macros return from the function and
  // cannot be used in a constructor. After a failed allocation the test therefore carries on with
  // whatever p holds, null unless the call wrote it. The bytes are not initialised.
  Memory(Kind kind, size_t size) : kind_(kind) {
    void* p = nullptr;
    switch (kind) {
      case Kind::kHost:
        p = std::malloc(size);
        break;
      case Kind::kDevice:
        EXPECT_EQ(cudaMalloc(&p, size), cudaSuccess);
        break;
      case Kind::kPinned:
        EXPECT_EQ(cudaMallocHost(&p, size), cudaSuccess);
        break;
      case Kind::kMapped:
        // Write-combined memory is slow for the host to read but still readable, so the tests may
        // compare its contents directly.
        EXPECT_EQ(cudaHostAlloc(&p, size, cudaHostAllocMapped | cudaHostAllocWriteCombined),
                  cudaSuccess);
        break;
      case Kind::kRegistered:
        // The block comes from malloc and stays malloc's; registering only makes it known to the
        // runtime. That is why this kind has two steps here and two in the destructor.
        p = std::malloc(size);
        EXPECT_EQ(cudaHostRegister(p, size, cudaHostRegisterDefault), cudaSuccess);
        break;
      case Kind::kManaged:
        EXPECT_EQ(cudaMallocManaged(&p, size), cudaSuccess);
        break;
    }
    p_ = static_cast<unsigned char*>(p);
  }
  // The object owns its block, so a copy would free the same address twice.
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  // Each kind goes back through the call that matches its allocation, since the runtime refuses a
  // mismatched one, as the misuse table checks with cudaFree on pinned memory and cudaFreeHost on
  // managed memory.
  ~Memory() {
    switch (kind_) {
      case Kind::kHost:
        std::free(p_);
        break;
      case Kind::kDevice:
      case Kind::kManaged:
        EXPECT_EQ(cudaFree(p_), cudaSuccess);
        break;
      case Kind::kPinned:
      case Kind::kMapped:
        EXPECT_EQ(cudaFreeHost(p_), cudaSuccess);
        break;
      case Kind::kRegistered:
        // Unregister first: once free has run, the address no longer belongs to this object and
        // the runtime would still hold a registration for it.
        EXPECT_EQ(cudaHostUnregister(p_), cudaSuccess);
        std::free(p_);
        break;
    }
  }
  unsigned char* get() const { return p_; }

 private:
  Kind kind_;
  unsigned char* p_;
};

// Makes repeatable bytes that vary with position and seed, so a shifted, short or skipped copy
// shows up. Seed 1 starts 8, 74 and seed 2 starts 17, 82. Seeds 1 and 2 differ at every position,
// by 8 or 9 modulo 256. The sequence repeats after 512 bytes.
Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<unsigned char>((k * 131 + seed * 17) >> 1);
  return b;
}

// cudaMemcpyDefault lets the runtime work out each side from its address, so the same helper
// serves every kind of memory. A failed ASSERT here leaves only this helper; the calling test goes
// on with the failure recorded.
void put(void* p, const Bytes& b) {
  ASSERT_EQ(cudaMemcpy(p, b.data(), b.size(), cudaMemcpyDefault), cudaSuccess);
}

// Returns a value, so it can use only the non-fatal EXPECT. If the copy is refused, the caller
// gets n zero bytes along with the recorded failure.
Bytes get(const void* p, size_t n) {
  Bytes b(n);
  EXPECT_EQ(cudaMemcpy(b.data(), p, n, cudaMemcpyDefault), cudaSuccess);
  return b;
}

// The last error outlives the test that caused it. SetUp stops a test from starting if an earlier
// one left an error behind, and since reading the error also resets it, the trouble is not passed
// on to the test after that.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Runs one kernel over each kind that kernels can use, then reads the result by an explicit copy
// and, where allowed, straight through the pointer. Both routes must show the same values.
TEST_F(MemoryTest, KernelsReadAndWriteEveryKindAndTheHostSeesItWhereItMay) {
  const int n = 1000;
  std::vector<int> start(n);
  std::vector<int> expected(n);
  for (int i = 0; i < n; ++i) {
    // The inputs begin below zero, so signed arithmetic is covered too. The expected value reduces
    // to 22 * i - 900: -900 at index 0 and 21078 at index 999.
    start[i] = i * 7 - 300;
    expected[i] = start[i] * 3 + i;
  }
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 128)), dim3(128));
  for (const KindCase& k : kKinds) {
    // Plain host memory is left out because kernels are not given it.
    if (!k.device_side) continue;
    SCOPED_TRACE(k.name);
    Memory m(k.kind, n * sizeof(int));
    int* values = reinterpret_cast<int*>(m.get());
    // Where the host may write, it fills the memory directly, so the kernel must see plain host
    // stores. Device memory has to be filled by a copy.
    if (k.host_access) {
      std::memcpy(values, start.data(), n * sizeof(int));
    } else {
      ASSERT_EQ(cudaMemcpy(values, start.data(), n * sizeof(int), cudaMemcpyHostToDevice),
                cudaSuccess);
    }
    ASSERT_EQ(cudaLaunchKernelEx(&config, scale_and_add, values, n), cudaSuccess);
    // A launch returns before the kernel has finished. Without this wait, the direct host read
    // below could see old values.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> back(n);
    ASSERT_EQ(cudaMemcpy(back.data(), values, n * sizeof(int), cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(back, expected);
    // The copy above does not prove that the host's own view is current, so the pointer is read as
    // well.
    if (k.host_access) {
      EXPECT_EQ(std::vector<int>(values, values + n), expected);
    }
  }
}

// Every pair of kinds with every copy kind: an explicit kind must name device memory where it
// says device (any memory kernels use), host memory is any other; cudaMemcpyDefault tells them
// by the address. A refused copy touches nothing.
TEST_F(MemoryTest, CopiesBetweenEveryPairOfKindsWithEveryCopyKind) {
  const size_t n = 777;
  const cudaMemcpyKind copy_kinds[] = {cudaMemcpyHostToHost, cudaMemcpyHostToDevice,
                                       cudaMemcpyDeviceToHost, cudaMemcpyDeviceToDevice,
                                       cudaMemcpyDefault};
  // Covers 6 sources, 6 destinations and 5 copy kinds, 180 copies. Each pair keeps its two buffers
  // for the five copy kinds.
  for (const KindCase& from : kKinds) {
    for (const KindCase& to : kKinds) {
      Memory src(from.kind, n);
      Memory dst(to.kind, n);
      const Bytes source = pattern(n, 1);
      const Bytes before = pattern(n, 2);
      for (cudaMemcpyKind kind : copy_kinds) {
        SCOPED_TRACE(std::string(from.name) + " to " + to.name + ", kind " + std::to_string(kind));
        // Both buffers are refilled before each copy, because an accepted copy changes the
        // destination and the next check assumes it holds the old pattern.
        put(src.get(), source);
        put(dst.get(), before);
        const bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
        const bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
        // Only a side that the copy kind calls device is restricted. Host to pinned with
        // cudaMemcpyHostToDevice is accepted; host to host with cudaMemcpyDeviceToHost is refused,
        // as the source is not device memory. cudaMemcpyHostToHost and cudaMemcpyDefault restrict
        // neither side, so they are accepted even between two device buffers.
        const bool allowed = (!dst_device || to.device_side) && (!src_device || from.device_side);
        // Part of the way in, to the end.
        const size_t offset = 5;
        // Copies 772 bytes: the destination range ends exactly at byte 777 and the source range at
        // 775. Different offsets on the two sides would expose a mix-up between them.
        const cudaError_t status = cudaMemcpy(dst.get() + offset, src.get() + 3, n - offset, kind);
        EXPECT_EQ(status, allowed ? cudaSuccess : cudaErrorInvalidValue);
        // A refusal must also be stored as the last error. Reading it resets it, so the put calls
        // and the next copy start clear.
        EXPECT_EQ(cudaGetLastError(), status);
        Bytes expected = before;
        if (allowed) std::memcpy(expected.data() + offset, source.data() + 3, n - offset);
        // The whole destination is compared, so the 5 bytes before the range are checked too, and
        // after a refusal every byte must be the old one.
        EXPECT_EQ(get(dst.get(), n), expected);
        EXPECT_EQ(get(src.get(), n), source);
      }
    }
  }
}

// Rows of odd widths between pitches that are not multiples of anything, and pitched device
// memory: the bytes between the rows stay as they were.
TEST_F(MemoryTest, TwoDimensionalCopiesMoveEachRowAndLeaveThePaddingAlone) {
  // Sends rows from host to pitched memory, on to a packed device buffer, and back to the host at
  // a third pitch, so each leg uses a different pair of pitches.
  const size_t width = 29;
  const size_t height = 7;
  const size_t host_pitch = 37;
  const size_t back_pitch = 31;
  void* pitched = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&pitched, &pitch, width, height), cudaSuccess);
  // A row of 29 bytes is padded to 512, which leaves 483 bytes of padding per row to watch.
  ASSERT_EQ(pitch, 512u);
  char* dev = static_cast<char*>(pitched);
  // Fills the rows and their padding with a known byte first, since fresh device memory has no
  // defined contents to compare against.
  const Bytes padding(pitch * height, 0xEE);
  ASSERT_EQ(cudaMemcpy(dev, padding.data(), padding.size(), cudaMemcpyHostToDevice), cudaSuccess);
  const Bytes host = pattern(host_pitch * height, 3);
  ASSERT_EQ(
      cudaMemcpy2D(dev, pitch, host.data(), host_pitch, width, height, cudaMemcpyHostToDevice),
      cudaSuccess);
  // Device to device, into a linear buffer one row wide: both pitches differ from the width.
  Memory linear(Kind::kDevice, width * height);
  // The destination pitch equals the width, so rows lie end to end in 203 bytes and row 2 starts
  // at byte 58.
  ASSERT_EQ(cudaMemcpy2DAsync(linear.get(), width, dev, pitch, width, height,
                              cudaMemcpyDeviceToDevice, cudaStreamPerThread),
            cudaSuccess);
  // Each 31-byte row receives 29 bytes, so its last 2 must still be 0x11 afterwards.
  Bytes back(back_pitch * height, 0x11);
  ASSERT_EQ(
      cudaMemcpy2D(back.data(), back_pitch, linear.get(), width, width, height, cudaMemcpyDefault),
      cudaSuccess);
  Bytes expected_back(back_pitch * height, 0x11);
  Bytes expected_dev = padding;
  // Builds what both ends should hold from the host rows alone. Row 2, for example, is read at
  // byte 74 of the host buffer and expected at byte 62 of the returned one and byte 1024 of the
  // device one.
  for (size_t y = 0; y < height; ++y) {
    std::memcpy(&expected_back[y * back_pitch], &host[y * host_pitch], width);
    std::memcpy(&expected_dev[y * pitch], &host[y * host_pitch], width);
  }
  EXPECT_EQ(back, expected_back);
  EXPECT_EQ(get(dev, pitch * height), expected_dev);
  EXPECT_EQ(cudaFree(pitched), cudaSuccess);
}

// Rows padded to a multiple of 512 bytes, each row starting on a multiple of 512; a kernel
// that walks the rows by the pitch sees its own elements.
TEST_F(MemoryTest, PitchedRowsArePaddedTo512BytesAndKernelsWalkThemByThePitch) {
  // The widths sit on both sides of the boundary: 1, 511 and 512 give a pitch of 512, while 513
  // and 1000 give 1024.
  for (size_t width : {size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{1000}}) {
    SCOPED_TRACE(width);
    void* p = nullptr;
    size_t pitch = 0;
    ASSERT_EQ(cudaMallocPitch(&p, &pitch, width, 3), cudaSuccess);
    EXPECT_EQ(pitch, (width + 511) / 512 * 512);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 512, 0u);
    EXPECT_EQ(cudaMemset(p, 0, pitch * 3), cudaSuccess);  // the whole of every row is its own
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  }
  const int width = 13;
  const int height = 5;
  int* p = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&p, &pitch, width * sizeof(int), height), cudaSuccess);
  // The kernel adds to what is there, so the elements must start at zero for each to end up equal
  // to its column. Only the 52 bytes of ints in each row are cleared, not the padding.
  ASSERT_EQ(cudaMemset2D(p, pitch, 0, width * sizeof(int), height), cudaSuccess);
  // Gives 16 x 8 threads for 13 x 5 elements, so the kernel's guard is exercised in both
  // directions.
  const cudaLaunchConfig_t config = default_launch(dim3(2, 2), dim3(8, 4));
  ASSERT_EQ(
      cudaLaunchKernelEx(&config, add_column, reinterpret_cast<char*>(p), pitch, width, height),
      cudaSuccess);
  std::vector<int> back(width * height);
  // Gathers the rows into a packed array, which is why the check below indexes by width and not by
  // pitch.
  ASSERT_EQ(cudaMemcpy2D(back.data(), width * sizeof(int), p, pitch, width * sizeof(int), height,
                         cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) EXPECT_EQ(back[y * width + x], x) << x << ", " << y;
  }
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  // Starts from a non-null value so that the null result proves the call wrote it. A width of zero
  // counts as success with no memory, not as an error.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMallocPitch(&none, &pitch, 0, 4), cudaSuccess);
  EXPECT_EQ(none, nullptr);
}

// The byte value is the low byte of the int; only the range given changes, in every kind.
TEST_F(MemoryTest, MemsetFillsTheRangeWithTheLowByteOfTheValue) {
  const size_t n = 300;
  for (const KindCase& k : kKinds) {
    if (!k.device_side) continue;
    // The last two values do not fit a byte: 261 must fill with 5, and -1 with 255.
    for (int value : {0, 0x7F, 0xAB, 256 + 5, -1}) {
      SCOPED_TRACE(std::string(k.name) + ", value " + std::to_string(value));
      Memory m(k.kind, n);
      const Bytes before = pattern(n, 4);
      put(m.get(), before);
      // Covers bytes 3 to 252 of 300, leaving a margin at each end that must keep its pattern.
      ASSERT_EQ(cudaMemsetAsync(m.get() + 3, value, 250, nullptr), cudaSuccess);
      Bytes expected = before;
      std::memset(expected.data() + 3, value & 0xFF, 250);
      EXPECT_EQ(get(m.get(), n), expected);
    }
  }
  // 2-D: width 10 of pitch 64, 4 rows, from offset 1: the rest of each row as it was.
  Memory m(Kind::kDevice, 256);
  const Bytes before = pattern(256, 5);
  put(m.get(), before);
  ASSERT_EQ(cudaMemset2D(m.get() + 1, 64, 0x3C, 10, 4), cudaSuccess);
  Bytes expected = before;
  // The rows start at bytes 1, 65, 129 and 193, and the last one ends at 203, inside the 256
  // bytes.
  for (size_t y = 0; y < 4; ++y) std::memset(expected.data() + 1 + y * 64, 0x3C, 10);
  EXPECT_EQ(get(m.get(), 256), expected);
}

// Asks about an address inside each block and checks the answers against that kind's row in the
// table.
TEST_F(MemoryTest, PointerAttributesGiveEachKindAndTheSameAddressOnBothSides) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    Memory m(k.kind, 64);
    void* p = m.get() + 10;  // inside, not at the start
    cudaPointerAttributes a;
    // Fills the struct with junk so that a field the call leaves unwritten does not pass by
    // happening to be zero.
    std::memset(&a, 0x5A, sizeof a);
    ASSERT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
    EXPECT_EQ(a.type, k.type);
    EXPECT_EQ(a.device, k.device);
    // The pointer reported must be the address asked about, 10 bytes in, not the start of the
    // allocation.
    EXPECT_EQ(a.devicePointer, k.device_pointer ? p : nullptr);
    EXPECT_EQ(a.hostPointer, k.host_pointer ? p : nullptr);
    // Pinned memory's device pointer is its host address.
    void* device_pointer = nullptr;
    const bool pinned = k.type == cudaMemoryTypeHost;
    // Managed memory is refused here although both host and device can use it: only the three
    // kinds of type cudaMemoryTypeHost are accepted.
    EXPECT_EQ(cudaHostGetDevicePointer(&device_pointer, p, 0),
              pinned ? cudaSuccess : cudaErrorInvalidValue);
    // After a refusal the variable must still be null, the value it was given.
    EXPECT_EQ(device_pointer, pinned ? p : nullptr);
    // Drops the error left by the refused kinds; otherwise the next test's SetUp would fail.
    cudaGetLastError();
  }
  // Freed memory is no kind of the runtime's any more.
  void* p = nullptr;
  ASSERT_EQ(cudaMallocHost(&p, 64), cudaSuccess);
  ASSERT_EQ(cudaFreeHost(p), cudaSuccess);
  cudaPointerAttributes a;
  // The stale address is only looked up, not read through, and the query still succeeds: an
  // address the runtime does not know is reported as unregistered.
  ASSERT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
}

// Both calls are hints about where the memory should live, so the test checks that they are
// accepted and that the contents stay the same.
TEST_F(MemoryTest, PrefetchAndAdviceAcceptManagedMemoryAndChangeNothing) {
  Memory m(Kind::kManaged, 4096);
  const Bytes before = pattern(4096, 6);
  std::memcpy(m.get(), before.data(), before.size());
  EXPECT_EQ(cudaMemPrefetchAsync(m.get(), 4096, cudaMemLocation{cudaMemLocationTypeDevice, 0}, 0),
            cudaSuccess);
  // A range inside the allocation is accepted as well as the whole: here bytes 100 to 149, sent to
  // the host.
  EXPECT_EQ(cudaMemPrefetchAsync(m.get() + 100, 50, cudaCpuDeviceId), cudaSuccess);
  EXPECT_EQ(cudaMemPrefetchAsync(m.get(), 4096, 0, cudaStreamPerThread), cudaSuccess);
  for (cudaMemoryAdvise advice :
       {cudaMemAdviseSetReadMostly, cudaMemAdviseUnsetReadMostly, cudaMemAdviseSetPreferredLocation,
        cudaMemAdviseUnsetPreferredLocation, cudaMemAdviseSetAccessedBy,
        cudaMemAdviseUnsetAccessedBy}) {
    // Tries each advice in both forms, once naming the device by number and once giving a location
    // on the host.
    EXPECT_EQ(cudaMemAdvise(m.get(), 4096, advice, 0), cudaSuccess) << advice;
    EXPECT_EQ(cudaMemAdvise(m.get(), 4096, advice, cudaMemLocation{cudaMemLocationTypeHost, 0}),
              cudaSuccess)
        << advice;
  }
  // The host reads managed memory directly, with no copy back.
  EXPECT_EQ(Bytes(m.get(), m.get() + 4096), before);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Each misuse: its status, as the last error too, and nothing touched.
TEST_F(MemoryTest, EveryMisuseGivesItsStatusAndTouchesNothing) {
  // Sets up one valid block of each kind plus some bad addresses and handles, then runs a table of
  // calls that each must fail. Most blocks are 64 bytes long, and the range cases are worked out
  // from that size.
  const size_t n = 64;
  Memory dev(Kind::kDevice, n);
  Memory pinned(Kind::kPinned, n);
  Memory managed(Kind::kManaged, n);
  Memory registered(Kind::kRegistered, n);
  Bytes host(n, 0x5C);
  Bytes read_only(n, 0x21);
  ASSERT_EQ(cudaHostRegister(read_only.data(), n, cudaHostRegisterReadOnly), cudaSuccess);
  // Keeps a non-null address that has already been freed, for the case that passes it to
  // cudaMemset.
  unsigned char* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, n), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  // A page that is not mapped.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Mapping a page and unmapping it again yields a properly aligned address with nothing behind
  // it, for the registration that must be refused.
  void* unmapped = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unmapped, MAP_FAILED);
  ASSERT_EQ(munmap(unmapped, page), 0);
  const cudaStream_t bad_stream = reinterpret_cast<cudaStream_t>(0x1234);
  unsigned char* d = dev.get();
  unsigned char* m = managed.get();
  // out and pitch start with odd values, so a failing call that still writes its result is
  // noticed.
  void* out = reinterpret_cast<void*>(0x77);
  size_t pitch = 7;

  // The call is wrapped in a function so that building the table runs nothing; the loop runs each
  // one between checks. The lambdas capture by reference, so the table must not outlive the locals
  // above.
  struct Case {
    const char* what;
    std::function<cudaError_t()> call;
    cudaError_t status;
  };
  // Range cases turn on where the last row ends: pitch 32, width 8 and 3 rows end at 2 * 32 + 8 =
  // 72, past 64. With a pitch of SIZE_MAX / 2 the same sum wraps to 6, which would look in range,
  // so overflow has to be caught separately. The too-tall pitched allocation likewise exceeds
  // size_t, at 512 * (SIZE_MAX / 256).
  const Case cases[] = {
      {"memset of null", [&] { return cudaMemset(nullptr, 1, 1); }, cudaErrorInvalidValue},
      {"memset of host memory", [&] { return cudaMemset(host.data(), 1, 1); },
       cudaErrorInvalidValue},
      {"memset past the end", [&] { return cudaMemset(d + 1, 1, n); }, cudaErrorInvalidValue},
      {"memset of freed memory", [&] { return cudaMemset(freed, 1, 1); }, cudaErrorInvalidValue},
      {"memset on a bad stream", [&] { return cudaMemsetAsync(d, 1, 1, bad_stream); },
       cudaErrorInvalidResourceHandle},
      {"memset2D wider than its pitch", [&] { return cudaMemset2D(d, 8, 1, 9, 2); },
       cudaErrorInvalidValue},
      {"memset2D past the end", [&] { return cudaMemset2D(d, 32, 1, 8, 3); },
       cudaErrorInvalidValue},
      {"memset2D on a bad stream", [&] { return cudaMemset2DAsync(d, 8, 1, 8, 2, bad_stream); },
       cudaErrorInvalidResourceHandle},
      {"copy past the end of pinned memory",
       [&] { return cudaMemcpy(pinned.get() + 1, host.data(), n, cudaMemcpyHostToDevice); },
       cudaErrorInvalidValue},
      {"copy past the end of managed memory",
       [&] { return cudaMemcpy(host.data(), m + 1, n, cudaMemcpyDefault); }, cudaErrorInvalidValue},
      {"copy past the end of registered memory",
       [&] { return cudaMemcpy(host.data(), registered.get() + 1, n, cudaMemcpyDeviceToHost); },
       cudaErrorInvalidValue},
      {"copy into read-only registered memory",
       [&] { return cudaMemcpy(read_only.data(), host.data(), n, cudaMemcpyHostToDevice); },
       cudaErrorInvalidValue},
      {"memset of read-only registered memory", [&] { return cudaMemset(read_only.data(), 0, n); },
       cudaErrorInvalidValue},
      {"async copy on a bad stream",
       [&] { return cudaMemcpyAsync(d, host.data(), 1, cudaMemcpyHostToDevice, bad_stream); },
       cudaErrorInvalidResourceHandle},
      {"async copy of a bad kind",
       [&] { return cudaMemcpyAsync(d, host.data(), 1, static_cast<cudaMemcpyKind>(5)); },
       cudaErrorInvalidMemcpyDirection},
      {"2-D copy wider than the destination pitch",
       [&] { return cudaMemcpy2D(d, 8, host.data(), 16, 9, 2, cudaMemcpyHostToDevice); },
       cudaErrorInvalidPitchValue},
      {"2-D copy wider than the source pitch",
       [&] { return cudaMemcpy2D(host.data(), 16, d, 8, 9, 2, cudaMemcpyDeviceToHost); },
       cudaErrorInvalidPitchValue},
      {"2-D copy whose last row passes the end",
       [&] { return cudaMemcpy2D(d, 32, host.data(), 8, 8, 3, cudaMemcpyHostToDevice); },
       cudaErrorInvalidValue},
      {"2-D copy whose rows overflow",
       [&] { return cudaMemcpy2D(d, SIZE_MAX / 2, host.data(), 8, 8, 3, cudaMemcpyHostToDevice); },
       cudaErrorInvalidValue},
      {"2-D copy of a bad kind",
       [&] { return cudaMemcpy2D(d, 8, host.data(), 8, 8, 2, static_cast<cudaMemcpyKind>(7)); },
       cudaErrorInvalidMemcpyDirection},
      {"2-D copy on a bad stream",
       [&] {
         // The rows, pitches and kind are all acceptable here, so the stream is the only reason to
         // refuse.
         return cudaMemcpy2DAsync(d, 8, host.data(), 8, 8, 2, cudaMemcpyHostToDevice, bad_stream);
       },
       cudaErrorInvalidResourceHandle},
      {"pinned allocation into null", [&] { return cudaMallocHost(nullptr, 16); },
       cudaErrorInvalidValue},
      {"host allocation with an unknown flag", [&] { return cudaHostAlloc(&out, 16, 0x8); },
       cudaErrorInvalidValue},
      {"pinned allocation too large", [&] { return cudaMallocHost(&out, SIZE_MAX); },
       cudaErrorMemoryAllocation},
      {"cudaFreeHost of device memory", [&] { return cudaFreeHost(d); }, cudaErrorInvalidValue},
      {"cudaFreeHost of managed memory", [&] { return cudaFreeHost(m); }, cudaErrorInvalidValue},
      {"cudaFreeHost of registered memory", [&] { return cudaFreeHost(registered.get()); },
       cudaErrorInvalidValue},
      {"cudaFreeHost inside pinned memory", [&] { return cudaFreeHost(pinned.get() + 1); },
       cudaErrorInvalidValue},
      {"cudaFree of pinned memory", [&] { return cudaFree(pinned.get()); }, cudaErrorInvalidValue},
      {"register null", [&] { return cudaHostRegister(nullptr, 16, 0); }, cudaErrorInvalidValue},
      {"register 0 bytes", [&] { return cudaHostRegister(host.data(), 0, 0); },
       cudaErrorInvalidValue},
      {"register with an unknown flag", [&] { return cudaHostRegister(host.data(), 16, 0x10); },
       cudaErrorInvalidValue},
      {"register memory not mapped", [&] { return cudaHostRegister(unmapped, 16, 0); },
       cudaErrorInvalidValue},
      {"register registered memory again",
       [&] { return cudaHostRegister(registered.get() + 8, 8, 0); },
       cudaErrorHostMemoryAlreadyRegistered},
      {"register pinned memory", [&] { return cudaHostRegister(pinned.get(), 8, 0); },
       cudaErrorHostMemoryAlreadyRegistered},
      {"unregister memory never registered", [&] { return cudaHostUnregister(host.data()); },
       cudaErrorHostMemoryNotRegistered},
      {"unregister inside registered memory",
       [&] { return cudaHostUnregister(registered.get() + 1); }, cudaErrorHostMemoryNotRegistered},
      {"unregister pinned memory", [&] { return cudaHostUnregister(pinned.get()); },
       cudaErrorHostMemoryNotRegistered},
      {"device pointer of device memory", [&] { return cudaHostGetDevicePointer(&out, d, 0); },
       cudaErrorInvalidValue},
      {"device pointer of unregistered memory",
       [&] { return cudaHostGetDevicePointer(&out, host.data(), 0); }, cudaErrorInvalidValue},
      {"device pointer with a flag",
       [&] { return cudaHostGetDevicePointer(&out, pinned.get(), 1); }, cudaErrorInvalidValue},
      {"device pointer into null",
       [&] { return cudaHostGetDevicePointer(static_cast<void**>(nullptr), pinned.get(), 0); },
       cudaErrorInvalidValue},
      {"managed allocation of 0 bytes", [&] { return cudaMallocManaged(&out, 0); },
       cudaErrorInvalidValue},
      {"managed allocation attached to one stream",
       [&] { return cudaMallocManaged(&out, 16, cudaMemAttachSingle); }, cudaErrorInvalidValue},
      {"managed allocation with no flag", [&] { return cudaMallocManaged(&out, 16, 0); },
       cudaErrorInvalidValue},
      {"managed allocation into null",
       [&] { return cudaMallocManaged(static_cast<void**>(nullptr), 16); }, cudaErrorInvalidValue},
      {"prefetch of device memory", [&] { return cudaMemPrefetchAsync(d, n, 0); },
       cudaErrorInvalidValue},
      {"prefetch past the end", [&] { return cudaMemPrefetchAsync(m, n + 1, 0); },
       cudaErrorInvalidValue},
      {"prefetch of 0 bytes", [&] { return cudaMemPrefetchAsync(m, 0, 0); }, cudaErrorInvalidValue},
      {"prefetch to device 1", [&] { return cudaMemPrefetchAsync(m, n, 1); },
       cudaErrorInvalidDevice},
      {"prefetch to no location",
       [&] {
         // The range and flags are valid, so the refusal comes from the location type alone.
         return cudaMemPrefetchAsync(m, n, cudaMemLocation{cudaMemLocationTypeInvalid, 0}, 0);
       },
       cudaErrorInvalidValue},
      {"prefetch with a flag",
       [&] {
         // Differs from an accepted prefetch to device 0 only in the last argument, which must be
         // 0.
         return cudaMemPrefetchAsync(m, n, cudaMemLocation{cudaMemLocationTypeDevice, 0}, 1);
       },
       cudaErrorInvalidValue},
      {"prefetch on a bad stream", [&] { return cudaMemPrefetchAsync(m, n, 0, bad_stream); },
       cudaErrorInvalidResourceHandle},
      {"unknown advice", [&] { return cudaMemAdvise(m, n, static_cast<cudaMemoryAdvise>(7), 0); },
       cudaErrorInvalidValue},
      {"advice for device 3",
       [&] { return cudaMemAdvise(m, n, cudaMemAdviseSetPreferredLocation, 3); },
       cudaErrorInvalidDevice},
      {"advice on host memory",
       [&] { return cudaMemAdvise(host.data(), n, cudaMemAdviseSetReadMostly, 0); },
       cudaErrorInvalidValue},
      {"pitched allocation into null",
       [&] { return cudaMallocPitch(static_cast<void**>(nullptr), &pitch, 16, 2); },
       cudaErrorInvalidValue},
      {"pitched allocation with no pitch", [&] { return cudaMallocPitch(&out, nullptr, 16, 2); },
       cudaErrorInvalidValue},
      {"pitched allocation too wide", [&] { return cudaMallocPitch(&out, &pitch, SIZE_MAX, 2); },
       cudaErrorMemoryAllocation},
      {"pitched allocation too tall",
       [&] { return cudaMallocPitch(&out, &pitch, 512, SIZE_MAX / 256); },
       cudaErrorMemoryAllocation},
      {"attributes into null", [&] { return cudaPointerGetAttributes(nullptr, d); },
       cudaErrorInvalidValue},
  };
  // Gives the device and managed blocks known contents before the first case runs, so that the
  // loop can tell whether a refused call changed them.
  const Bytes pattern_d = pattern(n, 7);
  put(d, pattern_d);
  std::memset(m, 0x3A, n);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    // The first read must return the case's own status and the second must find it reset, so an
    // error cannot carry over and be mistaken for the next case's.
    EXPECT_EQ(cudaGetLastError(), c.status);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // The buffers and output variables are checked after each case, not once at the end, so a
    // stray write is blamed on the call that made it.
    EXPECT_EQ(host, Bytes(n, 0x5C));
    EXPECT_EQ(get(d, n), pattern_d);
    EXPECT_EQ(Bytes(m, m + n), Bytes(n, 0x3A));
    EXPECT_EQ(out, reinterpret_cast<void*>(0x77));
    EXPECT_EQ(pitch, 7u);
    EXPECT_EQ(read_only, Bytes(n, 0x21));
  }
  // Read-only memory is read as any other.
  EXPECT_EQ(get(read_only.data(), n), Bytes(n, 0x21));
  // This buffer was registered by hand, so no Memory object will unregister it; it must be done
  // before the vector frees its storage.
  EXPECT_EQ(cudaHostUnregister(read_only.data()), cudaSuccess);
}

}  // namespace
