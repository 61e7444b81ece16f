// __device__ and __constant__ variables: registered while the program starts, then entries of the
// device's memory map like its allocations; and the calls that copy to and from them.
#include "symbols.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "copies.h"
#include "memory.h"

namespace cpu_runtime::detail {
namespace {

// Made at the first registration, during static initialisation, and never destroyed.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Symbol>> symbols;
  Device* device = nullptr;  // once made, the device whose map every symbol enters
};

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

void map_symbol(Device& d, const Symbol& s) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(s.address);
  void* address = const_cast<void*>(s.address);
  d.allocations.emplace(
      start, Allocation{address, s.size, s.size, nullptr, MemoryKind::kSymbol, &s, s.read_only});
}

// The variable registered at `symbol`. With the device's state held.
const Allocation* symbol_at(const Device& d, const void* symbol) {
  const auto it = d.allocations.find(reinterpret_cast<uintptr_t>(symbol));
  return it != d.allocations.end() && it->second.kind == MemoryKind::kSymbol ? &it->second
                                                                             : nullptr;
}

// The checks of a copy to or from a symbol before the copy itself: the variable, the kind (which
// must name device memory on the symbol's side) and the range. Gives the variable's address.
cudaError_t check_symbol_copy(const void* symbol, size_t count, size_t offset, cudaMemcpyKind kind,
                              cudaMemcpyKind other_side, unsigned char** address) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  // A copy waits for the device: a kernel's fault comes before any complaint about the symbol.
  surface_pending(d);
  if (const cudaError_t s = enter_uncounted(d); s != cudaSuccess) return s;
  const Allocation* a = symbol_at(d, symbol);
  if (a == nullptr) return cudaErrorInvalidSymbol;
  if (kind != other_side && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
    return cudaErrorInvalidMemcpyDirection;
  }
  if (offset > a->size || count > a->size - offset) return cudaErrorInvalidValue;
  *address = static_cast<unsigned char*>(a->mapping) + offset;
  return cudaSuccess;
}

}  // namespace

SymbolRegistration::SymbolRegistration(const void* address, size_t size, const char* name,
                                       bool constant, bool read_only) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A variable declared in several places (extern in a header, say) registers once.
  for (const auto& s : r.symbols) {
    if (s->address == address) return;
  }
  const auto* bytes = static_cast<const unsigned char*>(address);
  r.symbols.push_back(std::make_unique<Symbol>(Symbol{
      address, size, name, constant, read_only, std::vector<unsigned char>(bytes, bytes + size)}));
  if (r.device == nullptr) return;
  std::lock_guard<std::mutex> state(r.device->state);
  map_symbol(*r.device, *r.symbols.back());
}

void map_symbols(Device& d) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.device = &d;
  for (const auto& s : r.symbols) map_symbol(d, *s);
}

}  // namespace cpu_runtime::detail

using namespace cpu_runtime::detail;

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count,
                                    size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
  unsigned char* address = nullptr;
  const cudaError_t s =
      check_symbol_copy(symbol, count, offset, kind, cudaMemcpyHostToDevice, &address);
  if (s != cudaSuccess) return record(s);
  return copy_rows({address, count, src, count, count, 1, kind}, stream);
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
  unsigned char* address = nullptr;
  const cudaError_t s =
      check_symbol_copy(symbol, count, offset, kind, cudaMemcpyDeviceToHost, &address);
  if (s != cudaSuccess) return record(s);
  return copy_rows({dst, count, address, count, count, 1, kind}, stream);
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               cudaMemcpyKind kind) {
  return cudaMemcpyToSymbolAsync(symbol, src, count, offset, kind, nullptr);
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 cudaMemcpyKind kind) {
  return cudaMemcpyFromSymbolAsync(dst, symbol, count, offset, kind, nullptr);
}

namespace {

// Gives what `get` reads of the variable registered at `symbol` to *out.
template <typename T, typename Get>
cudaError_t symbol_property(T* out, const void* symbol, Get get) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter_uncounted(d); s != cudaSuccess) return record(s);
  if (out == nullptr) return record(cudaErrorInvalidValue);
  const Allocation* a = symbol_at(d, symbol);
  if (a == nullptr) return record(cudaErrorInvalidSymbol);
  *out = get(*a);
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) {
  return symbol_property(devPtr, symbol, [](const Allocation& a) { return a.mapping; });
}

cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) {
  return symbol_property(size, symbol, [](const Allocation& a) { return a.size; });
}
