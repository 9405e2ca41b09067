/*
 * Places each array in its own mapping between two no-access pages, flush against the one chosen
 * by side. The destructor releases the whole mapping and skips objects emptied by a move.
 */
#include "properties/guarded_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velk::test {

GuardedBytes::GuardedBytes(std::size_t bytes, GuardSide side) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (bytes + page - 1) / page;
  mapped_ = (pages + 2) * page;
  base_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base_ == MAP_FAILED) {
    std::perror("mmap");
    std::abort();
  }
  auto* first = static_cast<unsigned char*>(base_);
  ::mprotect(first, page, PROT_NONE);
  ::mprotect(first + (pages + 1) * page, page, PROT_NONE);
  // With 4096-byte pages, 1156 bytes under kAfter start at 8192 - 1156 = 7036.
  data_ = side == GuardSide::kBefore ? first + page : first + (pages + 1) * page - bytes;
}

GuardedBytes::~GuardedBytes() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

}  // namespace velk::test
