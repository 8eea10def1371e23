/*
 * Makes the module a create request names: a module_x265_encode when its module_type matches,
 * otherwise an assertion report and an empty pointer.
 */
#include "module_factory.h"

#include "module_error.h"
#include "module_x265_encode.h"

namespace vellcore {

module_ptr create_core_module(const mobile::message_ptr& request, const std::shared_ptr<core_config>& config) {
    if (request && request->header()->module_type == module_x265_encode::x265_module_type)
        return std::make_shared<module_x265_encode>(config);
    smart::module_error_assert(__LINE__, "module_base");
    return nullptr;
}

} // namespace vellcore
