#pragma once
#include <memory>

#include "core_config.h"
#include "core_module.h"
#include "message_object.h"

namespace vellcore {

// The module for a fifo_create_module request: a module_x265_encode for
// module_type 2, else an empty pointer.
module_ptr create_core_module(const mobile::message_ptr& request, const std::shared_ptr<core_config>& config);

} // namespace vellcore
