#pragma once
// The system's error of the call that just failed, as the io functions return it.

#include <cerrno>
#include <system_error>

namespace nuv_core::io {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace nuv_core::io
