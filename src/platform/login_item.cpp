/*
 * Holds the login item service in an atomic pointer, without owning it or deleting a replaced one.
 */
#include "platform/login_item.h"

#include <atomic>

namespace halvoran::platform {
namespace {
std::atomic<LoginItemService*> g_service{nullptr};
}

LoginItemService* login_item_service() { return g_service.load(); }
void install_login_item_service(LoginItemService* service) { g_service.store(service); }

}  // namespace halvoran::platform
