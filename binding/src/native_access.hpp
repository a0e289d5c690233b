// Lets the binding's operations hand a record's storage to the native library as its output
// buffer. Only the binding's sources include this.
#pragma once

#include "corvane_smi.h"
#include "corvane_smi/record.hpp"

namespace corvane_smi {

struct NativeAccess {
  template <class Native, std::size_t N, std::size_t Align>
  static Native* out(Record<N, Align>& record) noexcept {
    static_assert(sizeof(Native) == N && alignof(Native) <= Align);
    return reinterpret_cast<Native*>(record.raw_);
  }
};

}  // namespace corvane_smi
