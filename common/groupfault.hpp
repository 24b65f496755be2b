#pragma once
// Coroutines run side by side in a parallel group: an exception that one of them ends with may be
// no more than the group's own cancellation of it; anything else is a fault of ours and goes on to
// the connection's edge.
#include <exception>

#include "common/asio.hpp"

namespace vh {

inline void rethrowFault(const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;
    throw;
  }
}

}  // namespace vh
